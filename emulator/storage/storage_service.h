// The emulated asset storage: signed upload URLs and the PUT route behind them, with the objects
// on disk, and the control routes through which tests fail uploads and read back what arrived.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/request_record.h"
#include "common/routes.h"
#include "util/error.h"

namespace nimbo::emulator {

/// Objects live in ROOT/objects/USER/MODEL/PATH (PATH as the URL request named it: the commit id
/// and the file's path in the repository); an upload is written to ROOT/incoming as it arrives
/// and moved into place once it is complete, so a broken upload leaves no object behind.
///
/// A signed URL is http://HOST/storage/USER/MODEL/PATH?expires=UNIX-SECONDS&signature=HEX, the
/// signature an HMAC-SHA256 over the verb, user, model, path and expiry, under a key drawn at
/// start (so URLs die with the emulator). The PUT route answers 403 unless the signature fits
/// "PUT" and the URL has not expired; it then stores the body, never holding it whole in memory.
class StorageService {
 public:
  /// Creates ROOT/objects and ROOT/incoming and draws the signing key.
  static Result<std::unique_ptr<StorageService>> Open(const std::string& root);
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  /// The URL that lets verb reach the object of user, model and path, valid for the configured
  /// lifetime (15 minutes unless a test changes it); base is "http://HOST:PORT". Fails, with a
  /// text for a 400 answer, when user or model is empty or holds "/", path is not a relative
  /// "/"-separated path without empty, "." or ".." elements, or the object could not be stored
  /// under that name (an element longer than a file name may be, a URL too long to be sent).
  Result<std::string> SignedUrl(const std::string& base, const std::string& user,
                                const std::string& model, const std::string& path,
                                const std::string& verb);

  /// The PUT route (/storage/...), and the control routes (/_emulator/storage/...) when test
  /// controls are on.
  void Mount(httplib::Server& server, TestControls controls);

  static std::span<const Route<StorageService>> Routes();
  static std::span<const ControlRoute<StorageService>> ControlRoutes();

 private:
  struct Failure {
    std::string action;  // "refuse" or "drop"
    int status = 403;
    std::string body;
    std::int64_t after = 0;  // uploads let through before this one fails
  };

  StorageService(std::string root, std::string key)
      : root_(std::move(root)), key_(std::move(key)) {}
  std::string Signature(const std::string& verb, const std::string& user, const std::string& model,
                        const std::string& path, const std::string& expires) const;
  /// Checks an upload's signature and expiry; the status and text of the refusal otherwise.
  std::optional<std::pair<int, std::string>> CheckSignature(const httplib::Request& req,
                                                            const std::string& user,
                                                            const std::string& model,
                                                            const std::string& path) const;
  /// The failure a test armed for this upload, if its turn has come.
  std::optional<Failure> TakeFailure();
  void Put(const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader& content);

  // The control routes (the table in ControlRoutes()).
  void ShowUploads(const nlohmann::json& arguments, httplib::Response& res);
  void ClearUploads(const nlohmann::json& arguments, httplib::Response& res);
  void ReadObject(const nlohmann::json& query, httplib::Response& res);
  void FailNext(const nlohmann::json& body, httplib::Response& res);
  void Configure(const nlohmann::json& body, httplib::Response& res);

  const std::string root_;
  const std::string key_;
  RequestRecord uploads_;  // every PUT, with its object, size and answer
  std::mutex mu_;          // guards everything below
  std::chrono::seconds urlLifetime_{15 * 60};
  std::int64_t bytesPerSecond_ = 0;  // 0: uploads are taken as fast as they come
  std::optional<Failure> failNext_;
};

}  // namespace nimbo::emulator
