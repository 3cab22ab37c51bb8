// The forms of the website as a browser sends them (application/x-www-form-urlencoded), read
// strictly: a body that a browser would not send is refused with the reason, never guessed at.
// Apart from sockets, so that the fuzz target and the unit tests read forms as the website does.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/typed_inputs.h"
#include "util/error.h"

namespace nimbo::emulator {

/// A form's fields by name; each name appears once.
using FormFields = std::map<std::string, std::string>;

/// The most fields a form may have: the website's forms have three at most.
inline constexpr std::size_t kMaxFormFields = 32;

/// The fields of a form body sent with contentType. The body is "name=value" pairs joined by "&"
/// (a pair without "=" is a name with an empty value; empty pairs are skipped), "+" standing for
/// a space and %XX for any byte. Fails with the reason: a content type other than
/// application/x-www-form-urlencoded (parameters such as a charset allowed), a "%" not followed by
/// two hexadecimal digits, a field named twice, more than kMaxFormFields fields.
Result<FormFields> ReadForm(std::string_view contentType, std::string_view body);

/// The value of a field; empty when the form does not have it.
std::string FieldOf(const FormFields& fields, const std::string& name);

/// The name of the model the /new form asks for, by the client's rules: not empty ("Model name
/// cannot be empty"), no "/" and not "." or ".." (the client's "Ill-formatted model name ..."
/// messages), and as the REST API takes names (CheckModelNameTaken: no control characters).
/// Leading and trailing blanks are kept: they are part of the name, as on the command line.
Result<std::string> NewModelNameOf(const FormFields& fields);

/// The input of the prediction form: a JSON text, sent on as it is. Fails with "The input is not
/// JSON: " and where it stops being JSON.
Result<std::string> PredictionInputOf(const FormFields& fields);

/// The prediction form of a model that declares its inputs has one field per input, named this
/// prefix and the input's name ("input.age").
inline constexpr std::string_view kInputFieldPrefix = "input.";

/// The JSON body the typed prediction form asks for, built as `nimbo predict -i` builds it: each
/// field's text read by its input's declared type (TypedInputValue), an image or bytes input's
/// field holding the chosen file's bytes, a bool input true when its checkbox was sent and false
/// when it was not. Fails, naming the input, for a value not of its type, a field missing (no
/// file chosen) or one of an input the model does not declare.
Result<std::string> TypedPredictionOf(const std::vector<DeclaredInput>& declared,
                                      const FormFields& fields);

/// The value of the cookie `name` in a Cookie header ("a=1; b=2"); nothing when it has none.
std::optional<std::string> CookieOf(std::string_view header, std::string_view name);

}  // namespace nimbo::emulator
