// An HTTP peer on loopback (port 0) that answers every request with what the
// test says and keeps the requests it got: for answers a real store does not
// give (500, broken XML, silence) and to look at what the client sent.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cache_test {

struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

class FakeStore {
  public:
    // The responder returns the whole HTTP response; an empty one means the
    // connection is held without an answer until the store stops.
    explicit FakeStore(std::function<std::string(const Request &)> responder);
    ~FakeStore();
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests();

  private:
    void serve();
    void handle(int fd);
    std::function<std::string(const Request &)> responder_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Request> requests_;
    std::vector<int> held_;
    std::thread thread_;
};

std::string http_response(int status, const std::string &body, const std::string &extra_headers = "");

} // namespace cache_test
