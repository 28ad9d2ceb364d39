#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "WebConfig.h"

namespace velmora::cli::serve {

struct BasicCredentials {
    std::string user;
    SecretText password;
};

// The user and password of an "Authorization: Basic ..." value; nothing for anything else.
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view header);

// HTTP basic auth against bcrypt hashes. bcrypt is slow on purpose, so:
// - a success is remembered (under a keyed hash of user and password, never the password),
//   and a scraper that keeps its credentials pays for one bcrypt, not one per scrape;
// - every other check runs on a few threads of its own with a short queue: a flood of wrong
//   passwords costs at most those threads, and past the queue a request is told "busy" at
//   once instead of waiting; remembered successes still pass meanwhile;
// - an unknown user is checked against a hash of the same cost, so the time does not tell
//   which users exist, and the result is compared in constant time.
class BasicAuth {
  public:
    enum class Verdict { Allowed, Refused, Busy };
    struct Limits {
        std::size_t threads = 2;
        std::size_t queue = 16;        // checks waiting for a thread; past it: Busy
        std::size_t remembered = 256;  // successes kept; the oldest goes first
    };

    BasicAuth(std::vector<std::pair<std::string, std::string>> users, Limits limits);
    explicit BasicAuth(std::vector<std::pair<std::string, std::string>> users)
        : BasicAuth(std::move(users), Limits{}) {}
    // Waits for the checks running; queued ones are dropped without their answer.
    ~BasicAuth();
    BasicAuth(const BasicAuth&) = delete;
    BasicAuth& operator=(const BasicAuth&) = delete;

    // Decides on the request's Authorization header (nullptr: none). `done` is called once:
    // at once, on the caller's thread, when no bcrypt is needed (no or malformed
    // credentials, a remembered success, a full queue), else on one of the checking threads.
    // Returns the check's number while it waits for a thread, else 0.
    std::uint64_t authorize(const std::string* header, std::function<void(Verdict)> done);
    // The request has gone: its check, if still waiting, leaves the queue and `done` is never
    // called.
    void cancel(std::uint64_t check);

    // The whole check on the calling thread, bcrypt included.
    bool verify(const BasicCredentials& credentials);
    // Checks waiting for a thread now.
    std::size_t waiting() const;

  private:
    struct Job {
        std::uint64_t id = 0;
        BasicCredentials credentials;
        std::function<void(Verdict)> done;
    };
    using Key = std::string;  // 32 bytes of a keyed hash
    Key keyOf(const BasicCredentials& credentials) const;
    bool remembered(const Key& key) const;
    void remember(const Key& key);
    void work();

    std::vector<std::pair<std::string, std::string>> users_;
    std::string dummyHash_;  // what an unknown user's password is checked against
    Limits limits_;
    unsigned char cacheKey_[32];

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::deque<Key> successes_;  // oldest first
    bool stopping_ = false;
    std::uint64_t lastId_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace velmora::cli::serve
