// The REST port: a front (src/front) takes every connection. It answers a request whose Host
// does not name loopback with 421 when it listens on loopback (a page that rebinds a name of its
// own to 127.0.0.1 reads nothing), answers the prediction route itself (prediction_front.h), and
// relays every other request, streamed both ways, to the cpp-httplib servers of the REST API, the
// Git hosting and the asset storage on an internal listener that answers the front's
// connections only (common/front_peers.h). A driver that stalls thus holds no thread, and no
// other request waits for it.
#pragma once

#include <memory>
#include <string>

#include "common/store.h"
#include "listeners.h"
#include "rest/deployments.h"
#include "rest/prediction_front.h"

namespace nimbo::emulator {

class RestFront final : public ListenerFront {
 public:
  RestFront(Store& store, const Deployments& deployments, PredictionLimits limits);
  ~RestFront() override;

  Result<int> Bind(const std::string& host, int port) override;
  Result<> Start(int internalPort) override;
  bool Running() const override;
  void Stop() override;
  void Attach(httplib::Server& server) override;
  httplib::Server::HandlerResponse RefuseStranger(const httplib::Request& req,
                                                  httplib::Response& res) const override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbo::emulator
