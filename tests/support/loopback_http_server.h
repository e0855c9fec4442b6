// An HTTP server on 127.0.0.1 (a free port) for the HTTP client's tests, with a gate that holds
// handlers until the test lets them go. Routes are added to `http` before Start().
//
// Threads: Stall() from the server's handlers; the rest from the test's thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/gate.h"

namespace et {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() = default;
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer() { Stop(); }

  // False when no port could be bound.
  bool Start() {
    port_ = Http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { Http.listen_after_bind(); });
    while (!Http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  // Lets every held handler go, then stops the server.
  void Stop() {
    Release();
    Http.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Holds the calling handler until Release() (20 s at most).
  void Stall() { gate_.Wait(); }
  void Release() { gate_.Open(); }

  httplib::Server Http;

 private:
  std::thread thread_;
  int port_ = 0;
  Gate gate_{std::chrono::seconds(20)};
};

}  // namespace et
