/*
 * Checks HTTP Basic credentials without making every request pay for bcrypt. authorize() parses
 * the header, looks for a keyed hash of the pair among recent successes and otherwise queues a
 * job, which work() takes on a checking thread, passes to verify() and answers through its
 * callback. lock_ guards the queue, the successes, the id counter and the stop flag. The users and
 * the dummy hash are set before the threads start and only read after that, so bcrypt runs without
 * the lock.
 */
#include "BasicAuth.h"

#include <crypt.h>
#include <sodium.h>

#include <QByteArray>
#include <algorithm>
#include <memory>
#include <stdexcept>

namespace velmora::cli::serve {

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
    // Equal sizes are checked first, so std::equal cannot read past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Setting bit 0x20 folds ASCII letters: 'B' (0x42) becomes 'b' (0x62).
               return (x | 0x20) == (y | 0x20);
           });
}

// Needs a string isBcryptHash() accepts: in "$2b$12$..." characters 4 and 5 are '1' and '2',
// giving 12.
int costOf(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

// bcrypt of `password` with the salt and cost of `hash`, compared with it in constant time.
bool bcryptMatches(const std::string& password, const std::string& hash) {
    // make_unique zeroes the structure, as crypt_r needs before its first use.
    const auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
    // The length test must come first: a short failure string such as "*0" would otherwise be read
    // past its end.
    bool same = out && std::char_traits<char>::length(out) == hash.size() &&
                sodium_memcmp(out, hash.data(), hash.size()) == 0;
    // `out` can point into this buffer, so it is wiped only after the comparison.
    sodium_memzero(data.get(), sizeof(crypt_data));
    return same;
}

}  // namespace

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view header) {
    const std::size_t space = header.find(' ');
    if (space == std::string_view::npos || !equalNoCase(header.substr(0, space), "basic"))
        return std::nullopt;
    std::string_view encoded = header.substr(space + 1);
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
    // Without the abort flag Qt would skip invalid characters and accept a damaged value.
    auto decoded = QByteArray::fromBase64Encoding(
        QByteArray(encoded.data(), static_cast<qsizetype>(encoded.size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    std::string pair = decoded.decoded.toStdString();
    sodium_memzero(decoded.decoded.data(), static_cast<std::size_t>(decoded.decoded.size()));
    // The first colon splits the pair, so "a:b:c" is user "a" with password "b:c".
    const std::size_t colon = pair.find(':');
    // A NUL would end the password early for crypt(3): two passwords would count as one.
    if (colon == std::string::npos || pair.find('\0') != std::string::npos) {
        sodium_memzero(pair.data(), pair.size());
        return std::nullopt;
    }
    BasicCredentials c{pair.substr(0, colon), SecretText(pair.substr(colon + 1))};
    sodium_memzero(pair.data(), pair.size());
    return c;
}

BasicAuth::BasicAuth(std::vector<std::pair<std::string, std::string>> users, Limits limits)
    : users_(std::move(users)), limits_(limits) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    // The key is random for each object, so a remembered hash means nothing to another one.
    randombytes_buf(cacheKey_, sizeof cacheKey_);
    // Starts at bcrypt's lowest cost and takes the highest in use: hashes of cost 10 and 12 give a
    // dummy of cost 12.
    int cost = 4;
    for (const auto& [user, hash] : users_)
        if (isBcryptHash(hash)) cost = std::max(cost, costOf(hash));
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
        throw std::runtime_error("crypt_gensalt_rn refuses bcrypt");
    const auto data = std::make_unique<crypt_data>();
    const char* dummy = crypt_r("", salt, data.get());
    if (!dummy || *dummy == '*') throw std::runtime_error("crypt_r refuses bcrypt");
    dummyHash_ = dummy;
    // Threads start last because they read the members set above; a limit of 0 still gives one
    // thread.
    for (std::size_t i = 0; i < std::max<std::size_t>(limits_.threads, 1); ++i)
        threads_.emplace_back([this] { work(); });
}

BasicAuth::~BasicAuth() {
    {
        std::lock_guard guard(lock_);
        // Set under the lock, so a worker about to sleep cannot miss it.
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    sodium_memzero(cacheKey_, sizeof cacheKey_);
}

BasicAuth::Key BasicAuth::keyOf(const BasicCredentials& c) const {
    crypto_generichash_state state;
    crypto_generichash_init(&state, cacheKey_, sizeof cacheKey_, 32);
    // The length prefix keeps pairs apart: "ab" with "c" hashes "2:abc", "a" with "bc" hashes
    // "1:abc".
    const std::string user = std::to_string(c.user.size()) + ':' + c.user;
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(user.data()),
                              user.size());
    crypto_generichash_update(&state,
                              reinterpret_cast<const unsigned char*>(c.password.text().data()),
                              c.password.text().size());
    Key key(32, '\0');
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(key.data()), key.size());
    return key;
}

bool BasicAuth::remembered(const Key& key) const {
    std::lock_guard guard(lock_);
    return std::any_of(successes_.begin(), successes_.end(), [&key](const Key& k) {
        return sodium_memcmp(k.data(), key.data(), key.size()) == 0;
    });
}

void BasicAuth::remember(const Key& key) {
    std::lock_guard guard(lock_);
    // The same credentials can be queued twice before the first success is stored.
    for (const Key& k : successes_)
        if (k == key) return;
    // With a limit of 0 the next line would pop from an empty deque.
    if (limits_.remembered == 0) return;
    if (successes_.size() >= limits_.remembered) successes_.pop_front();
    successes_.push_back(key);
}

bool BasicAuth::verify(const BasicCredentials& c) {
    const auto user = std::find_if(users_.begin(), users_.end(),
                                   [&c](const auto& entry) { return entry.first == c.user; });
    const bool known = user != users_.end();
    const bool matches = bcryptMatches(c.password.text(), known ? user->second : dummyHash_);
    // `known` is needed too: the dummy is the hash of an empty password, which an unknown user
    // could send.
    if (known && matches) remember(keyOf(c));
    return known && matches;
}

std::uint64_t BasicAuth::authorize(const std::string* header, std::function<void(Verdict)> done) {
    std::optional<BasicCredentials> credentials =
        header ? parseBasicAuthorization(*header) : std::nullopt;
    if (!credentials) {
        done(Verdict::Refused);
        return 0;
    }
    if (remembered(keyOf(*credentials))) {
        done(Verdict::Allowed);
        return 0;
    }
    {
        std::lock_guard guard(lock_);
        if (!stopping_ && queue_.size() < limits_.queue) {
            // Numbers start at 1, which leaves 0 to mean that nothing waits.
            const std::uint64_t id = ++lastId_;
            queue_.push_back(Job{id, std::move(*credentials), std::move(done)});
            wake_.notify_one();
            return id;
        }
    }
    done(Verdict::Busy);
    return 0;
}

void BasicAuth::cancel(std::uint64_t check) {
    std::lock_guard guard(lock_);
    const auto job =
        std::find_if(queue_.begin(), queue_.end(), [check](const Job& j) { return j.id == check; });
    // A check already taken by a worker is not found here and still calls its callback.
    if (job != queue_.end()) queue_.erase(job);
}

std::size_t BasicAuth::waiting() const {
    std::lock_guard guard(lock_);
    return queue_.size();
}

void BasicAuth::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            // Taken and removed under one lock, so no other worker gets this check.
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        const bool ok = verify(job.credentials);
        try {
            job.done(ok ? Verdict::Allowed : Verdict::Refused);
        } catch (...) {
            // The request's answer is the server's to give; this thread keeps checking.
        }
    }
}

}  // namespace velmora::cli::serve
