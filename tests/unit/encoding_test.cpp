/*
 * Checks the text encodings used in forms, URLs, base64 and hex against tables of exact results.
 * Encoders must give one fixed spelling for an input, and the decoders are also fed broken text,
 * which they must refuse as a whole instead of returning a part. DecodePercent is tied back to
 * EncodePath by a round trip, and DecodeBase64 reads the padded text that EncodeBase64 is expected
 * to write.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nimbo {
namespace {

TEST(EncodeFormFields, SortsKeysAndEscapesLikeForms) {
  // A space is written as a plus sign here, so a real plus has to become %2B to stay distinct. The
  // row that starts with a zero byte passes its length of 5, since a plain literal would end at
  // that byte and give an empty value.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{}, ""},
      {{{"user", "alice"}, {"name", "mnist"}}, "name=mnist&user=alice"},
      {{{"path", "3f2a/weights/model.bin"}}, "path=3f2a%2Fweights%2Fmodel.bin"},
      {{{"q", "a b&c=d+e~._-"}}, "q=a+b%26c%3Dd%2Be~._-"},
      {{{"k y", "\xc3\xa9"}}, "k+y=%C3%A9"},
      {{{"x", std::string("\0\n%#?", 5)}}, "x=%00%0A%25%23%3F"},
      {{{"B", "1"}, {"a", "2"}, {"", "3"}}, "=3&B=1&a=2"},  // byte order: upper case first
  };
  for (const auto& [fields, expected] : cases) EXPECT_EQ(EncodeFormFields(fields), expected);
}

TEST(EncodePathSegment, KeepsWhatASegmentMayHoldAndEncodesTheRest) {
  // The text must stay one segment whatever it holds, so a slash is encoded: ../../bob becomes
  // ..%2F..%2Fbob and cannot climb out of its place. Dots are encoded just when the whole text is
  // one or two of them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"mnist", "mnist"},
      {"v1.0-rc_2~x", "v1.0-rc_2~x"},
      {"ABCxyz0189", "ABCxyz0189"},
      // Sub-delimiters are data inside a segment; ":" and "@" are encoded.
      {"!$&'()*+,;=", "!$&'()*+,;="},
      {"alice@example.com", "alice%40example.com"},
      {"a:b", "a%3Ab"},
      // What would end the segment, the path or the URL, or start an escape.
      {"../../bob", "..%2F..%2Fbob"},
      {"latest?x=1#y", "latest%3Fx=1%23y"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"a\\b", "a%5Cb"},
      {"\"<>[]^`{|}", "%22%3C%3E%5B%5D%5E%60%7B%7C%7D"},
      {std::string("\0\t\x7f", 3), "%00%09%7F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      // A dot segment cannot be resolved away; dots within a segment are data.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a..", "a.."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(EncodePathSegment(text), expected) << text;
}

TEST(EncodePath, KeepsWhatAPathMayHoldAndEncodesTheRest) {
  // Unlike EncodePathSegment, this takes a whole path, so slashes, colons and at signs pass
  // through as structure. A percent sign is still data and gets encoded: the e%f in the input
  // comes out as e%25f.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/", "/"},
      {"/model/alice/mnist/latest", "/model/alice/mnist/latest"},
      {"/a:b@c/!$&'()*+,;=-._~", "/a:b@c/!$&'()*+,;=-._~"},
      {"/a b/c?d#e%f", "/a%20b/c%3Fd%23e%25f"},
      {"/\xc3\xa9/\x01\x7f", "/%C3%A9/%01%7F"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(EncodePath(path), expected) << path;
}

TEST(DecodePercent, ValidAndMalformed) {
  // Hex digits count in either case, and a plus stays a plus because this is not form decoding. In
  // %2525 the first three characters give a percent sign and the following 25 is plain text, so
  // the result is %25.
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"", ""},
      {"plain+text", "plain+text"},
      {"a%20b%2Fc%e2%82%ac", "a b/c\xe2\x82\xac"},
      {"%41%4a%4A", "AJJ"},
      {"%00", std::string(1, '\0')},
      {"%2525", "%25"},  // decoded once
  };
  for (const auto& [text, expected] : valid) EXPECT_EQ(DecodePercent(text), expected) << text;
  // An escape needs two hex digits after its percent sign. One that is cut short or holds another
  // character makes the whole text invalid, even when good text comes before it.
  for (std::string bad : {"%", "%2", "%zz", "a%g1", "%%41", "end%4"}) {
    EXPECT_EQ(DecodePercent(bad), std::nullopt) << bad;
  }
  // Holds the pair together: bytes that EncodePath must escape, among them a space, 0xff and the
  // percent sign itself, come back unchanged.
  for (const std::string text : {"/a b/\xff?#%", "/model/alice/m/latest"}) {
    EXPECT_EQ(DecodePercent(EncodePath(text)), text);
  }
}

TEST(DecodePercentAt, PlusAsFormsReadItAndWhereTheEncodingBreaks) {
  EXPECT_EQ(DecodePercentAt("a+b%2B", PlusSign::kSpace), "a b+");
  EXPECT_EQ(DecodePercentAt("a+b%2B", PlusSign::kItself), "a+b+");
  // The number is the offset of the percent sign that starts the bad escape, counted in the
  // encoded input. In %41%zz the first escape takes up offsets 0 to 2, so the error is at 3,
  // although just one byte has been decoded.
  const std::pair<std::string, std::size_t> broken[] = {
      {"%", 0}, {"ab%4", 2}, {"%41%zz", 3}, {"x+%g1", 2}, {"%%41", 0}};
  for (const auto& [text, at] : broken) {
    EXPECT_EQ(DecodePercentAt(text, PlusSign::kSpace), std::unexpected(at)) << text;
  }
}

// RFC 4648, section 10, and bytes that use the last characters of each alphabet.
TEST(Base64, EncodesTheTestVectorsOfRFC4648) {
  // The bytes fb ff bf split into the six-bit values 62, 63, 62 and 63, the two digits on which
  // the alphabets differ: plus and slash in one, minus and underscore in the other.
  const std::vector<std::array<std::string, 3>> cases = {
      // bytes, base64, base64url without padding
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
      {"alice:pw", "YWxpY2U6cHc=", "YWxpY2U6cHc"},
  };
  for (const auto& [bytes, base64, base64url] : cases) {
    EXPECT_EQ(EncodeBase64(bytes), base64) << base64;
    EXPECT_EQ(EncodeBase64Url(bytes), base64url) << base64;
    EXPECT_EQ(DecodeBase64(base64), bytes) << base64;
  }
  // Covers the overload for raw bytes. The fourth byte is zero and leaves a partial group, which
  // becomes the two digits AA without padding.
  const unsigned char raw[] = {0xfb, 0xff, 0xbf, 0x00};
  EXPECT_EQ(EncodeBase64Url(std::span<const unsigned char>(raw)), "-_-_AA");
}

TEST(DecodeBase64, RefusesWhatEncodeBase64NeverWrites) {
  // Each byte string has one accepted spelling. In Zh== the digits are 25 and 33, or 011001 and
  // 100001: the first eight bits are the letter f and the remaining 0001 is not zero, so it is
  // refused, while Zg== leaves 0000.
  const std::vector<std::string> cases = {
      "Zg",          // padding missing
      "Zg=",         // length not a multiple of four
      "Zm9vY",       // a lone digit
      "Zm9v====",    // padding only
      "Zg==Zg==",    // padding inside
      "Z===",        // too much padding
      "Zm9-",        // base64url alphabet
      "Zm9_",        //
      "Zm 9v",       // space
      "Zm9v\n",      // line end
      "Zh==",        // bits left over after the last byte
      "Zm9=",        //
      "\xc3\xa9==",  // beyond ASCII
  };
  for (const std::string& text : cases) EXPECT_EQ(DecodeBase64(text), std::nullopt) << text;
}

TEST(EncodeHex, TwoLowerCaseDigitsPerByteWithLeadingZeros) {
  // 0x00 and 0x0f must keep their leading zeros, or the text could not be split back into bytes.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x7e};
  EXPECT_EQ(EncodeHex(bytes), "000fa0ff7e");
  EXPECT_EQ(EncodeHex(std::span<const unsigned char>()), "");
}

}  // namespace
}  // namespace nimbo
