// zentho-sim's side of the channel: accepts clients on the endpoint and answers their requests
// from the Application, one thread per client.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "application.hpp"
#include "platform.hpp"
#include "thread_set.hpp"

namespace zentho::sim {

class Server {
  public:
    Server(Application& application, platform::Listener listener, LogLine log);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    void start();
    // True once a client asked the simulator to stop (zentho-sim --stop).
    bool stop_requested() const { return stop_requested_; }
    // Stops accepting, removes the endpoint, then closes every client's channel and waits for
    // their threads. Clients asking to stop see their channel close once the endpoint is gone.
    void stop();

  private:
    void accept_loop();
    void serve(platform::Stream& stream);
    // The answer to one request; nothing when the request makes no sense, which ends the client.
    std::optional<std::string> answer(std::string_view request,
                                      std::optional<std::uint64_t>& client);
    // Appends the client's command state, with a short reply handed over (see Op).
    void put_state(std::string& answer, std::uint64_t client);
    void crash_after(Duration delay);

    Application& application_;
    std::optional<platform::Listener> listener_;
    LogLine log_;
    std::thread acceptor_;
    std::atomic<bool> stop_requested_{false};
    std::mutex mutex_;
    std::list<std::weak_ptr<platform::Stream>> streams_;  // of the clients still served
    ThreadSet clients_;
};

}  // namespace zentho::sim
