// --web.config.file and basic auth, without sockets: real files in a temporary folder, real
// bcrypt through crypt(3).
#include <crypt.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "serve/BasicAuth.h"
#include "serve/WebConfig.h"

using namespace velmora::cli::serve;

namespace {

// Cost 4 is the lowest bcrypt allows and keeps the tests quick. With no random bytes given,
// crypt_gensalt_rn takes them from the system, so two calls with the same password give different
// hashes.
std::string bcrypt(const std::string& password, const char* prefix = "$2b$") {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_TRUE(crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt));
    crypt_data data{};
    const char* out = crypt_r(password.c_str(), salt, &data);
    // crypt_r may return null, and a std::string must not be built from that.
    return out ? out : "";
}

// Makes a whole Authorization value, scheme included; tests that want another scheme drop the
// first six characters, "Basic ".
std::string basic(const std::string& userColonPassword) {
    return "Basic " + QByteArray::fromStdString(userColonPassword).toBase64().toStdString();
}

// Gives each test a folder of its own with a certificate, a key and a CA file. Their contents are
// plain words, enough for tests that compare the bytes read and open no TLS connection.
class WebConfigFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        write("server.crt", "CERT");
        write("server.key", "KEY");
        write("ca.crt", "CA");
    }
    // Opening for writing empties an existing file, so a second call with the same name replaces
    // the content. The file is closed on return, so a reader sees all of it.
    void write(const QString& name, const QByteArray& content) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // Every call writes the same web.yml, so a path from an earlier call then leads to the newer
    // text.
    QString config(const QByteArray& yaml) {
        write("web.yml", yaml);
        return dir.filePath("web.yml");
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(WebConfigFiles, ReadsTlsAndUsersWithPathsBesideTheFile) {
    const std::string hash = bcrypt("pw");
    const QString path = config(
        QByteArray("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  client_ca_file: ca.crt\n  client_auth_type: RequireAndVerifyClientCert\n"
                   "  min_version: TLS13\n"
                   "basic_auth_users:\n  prometheus: '") +
        hash.c_str() + "'\n  other: '" + hash.c_str() + "'\n");
    // The paths are the file's own folder's, wherever the program runs.
    const QString before = QDir::currentPath();
    // Moves away from the config's folder, so that server.crt can be found only if it is looked up
    // beside web.yml.
    QDir::setCurrent(QDir::rootPath());
    const WebConfig c = readWebConfig(path);
    // Put back before the first ASSERT, which could leave the test and pass the changed folder on
    // to later ones.
    QDir::setCurrent(before);
    ASSERT_TRUE(c.tls);
    EXPECT_EQ(c.tls->certPem, "CERT");
    EXPECT_EQ(c.tls->keyPem.text(), "KEY");
    EXPECT_EQ(c.tls->clientCaPem, "CA");
    EXPECT_EQ(c.tls->clientAuth, ClientAuth::RequireAndVerifyClientCert);
    // A GnuTLS priority string: it drops all protocol versions, then adds back the allowed ones,
    // here 1.3 alone because of min_version.
    EXPECT_EQ(c.tls->priorities(), "NORMAL:-VERS-ALL:+VERS-TLS1.3");
    ASSERT_EQ(c.users.size(), 2u);
    EXPECT_EQ(c.users[0].first, "prometheus");
    // The users come in the order of the file, and the hash comes without its YAML quotes.
    EXPECT_EQ(c.users[0].second, hash);
}

// An empty file, one with just a comment, an empty section and a section with no value all mean
// the same: plain HTTP and no users, not an error.
TEST_F(WebConfigFiles, PlainHttpWithoutTlsKeys) {
    for (const char* yaml : {"", "# nothing\n", "tls_server_config: {}\n", "basic_auth_users:\n"}) {
        SCOPED_TRACE(yaml);
        const WebConfig c = readWebConfig(config(yaml));
        EXPECT_FALSE(c.tls);
        EXPECT_TRUE(c.users.empty());
    }
}

TEST_F(WebConfigFiles, DefaultsToTls12AndNoClientCertificate) {
    const WebConfig c = readWebConfig(
        config("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"));
    ASSERT_TRUE(c.tls);
    EXPECT_EQ(c.tls->clientAuth, ClientAuth::NoClientCert);
    // Without min_version both 1.3 and 1.2 are allowed, and nothing older.
    EXPECT_EQ(c.tls->priorities(), "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2");
}

TEST_F(WebConfigFiles, RefusesWhatItWouldNotServeAsWritten) {
    // A complete section that is accepted by itself. Rows that add one key to it are therefore
    // refused for that key.
    const QByteArray tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
    // A CA file without a client_auth_type is refused too, since the default policy asks for no
    // client certificate. The doubled user must be reported as doubled although neither value is a
    // bcrypt hash. The row of 100,000 brackets checks that very deep nesting ends in an ordinary
    // error.
    const struct {
        QByteArray yaml;
        const char* words;  // a part of the message
    } cases[] = {
        {"tls_server_config:\n  cert_file: server.crt\n", "нет key_file"},
        {"tls_server_config:\n  key_file: server.key\n", "нет cert_file"},
        {"tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n", "файла нет"},
        {"tls_server_config:\n  cert_file: .\n  key_file: server.key\n", "не обычный файл"},
        {tls + "  client_auth_type: Sometimes\n", "client_auth_type"},
        {tls + "  min_version: TLS14\n", "min_version"},
        {tls + "  client_ca_file: ca.crt\n", "client_ca_file указан"},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n", "требует client_ca_file"},
        {tls + "  client_auth_type: VerifyClientCertIfGiven\n", "требует client_ca_file"},
        {tls + "  client_auth_type: RequireAnyClientCert\n", "требует client_ca_file"},
        {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", "не поддерживает"},
        {tls + "  client_allowed_sans: [a]\n", "не поддерживает"},
        {tls + "  cert_fille: x\n", "неизвестный ключ"},
        {"http_server_config:\n  http2: false\n", "не поддерживает"},
        {"basic_auth_user:\n  a: b\n", "неизвестный ключ"},
        {"basic_auth_users:\n  a: plain-password\n", "не хеш bcrypt"},
        {"basic_auth_users:\n  a: $1$abc$abcdefghijklmnopqrstuv\n", "не хеш bcrypt"},
        {"basic_auth_users:\n  a: [x]\n", "строкой"},
        {"basic_auth_users: [a]\n", "словарём"},
        {"basic_auth_users:\n  a: x\n  a: y\n", "дважды"},
        {"- a\n- b\n", "словарь"},
        {"tls_server_config: [\n", "не YAML"},
        {QByteArray(100'000, '['), "не YAML"},
    };
    for (const auto& c : cases) {
        // Cut to 120 bytes so that the row of brackets does not flood the output.
        SCOPED_TRACE(c.yaml.left(120).toStdString());
        try {
            readWebConfig(config(c.yaml));
            // Reached only when nothing was thrown, which means a bad file was accepted.
            ADD_FAILURE() << "accepted";
        } catch (const WebConfigError& e) {
            EXPECT_TRUE(e.text().contains(QString::fromUtf8(c.words))) << e.text().toStdString();
            // Each message opens with the option's name and a quotation mark, so the user can tell
            // which setting is at fault.
            EXPECT_TRUE(e.text().startsWith(QStringLiteral("--web.config.file «")));
        }
    }
}

TEST_F(WebConfigFiles, BoundsWhatItReads) {
    // One byte over the limit, the smallest size that must be refused.
    write("big.key", QByteArray(static_cast<qsizetype>(kMaxWebConfigFileBytes) + 1, 'k'));
    EXPECT_THROW(
        readWebConfig(config("tls_server_config:\n  cert_file: server.crt\n  key_file: big.key\n")),
        WebConfigError);
    // A device never ends: refused unread.
    EXPECT_THROW(readWebConfig(config(
                     "tls_server_config:\n  cert_file: /dev/zero\n  key_file: server.key\n")),
                 WebConfigError);
    // The config file is held to the same rule as the files it names, and a missing one gives the
    // same error type.
    EXPECT_THROW(readWebConfig(QStringLiteral("/dev/zero")), WebConfigError);
    EXPECT_THROW(readWebConfig(dir.filePath("absent.yml")), WebConfigError);
}

TEST(WebConfig, ClientCertificatePolicies) {
    using C = ClientCertificate;
    // For each policy, whether a client is let in with no certificate, with a verified one and
    // with one that failed verification. RequireAnyClientCert looks only at presence, so an
    // unverified one passes; VerifyClientCertIfGiven accepts none at all but refuses a bad one.
    const struct {
        ClientAuth policy;
        bool none, verified, unverified;
    } table[] = {
        {ClientAuth::NoClientCert, true, true, true},
        {ClientAuth::RequestClientCert, true, true, true},
        {ClientAuth::RequireAnyClientCert, false, true, true},
        {ClientAuth::VerifyClientCertIfGiven, true, true, false},
        {ClientAuth::RequireAndVerifyClientCert, false, true, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(static_cast<int>(row.policy));
        EXPECT_EQ(clientCertificateAccepted(row.policy, C::None), row.none);
        EXPECT_EQ(clientCertificateAccepted(row.policy, C::Verified), row.verified);
        EXPECT_EQ(clientCertificateAccepted(row.policy, C::Unverified), row.unverified);
    }
}

TEST(BasicAuthHeader, ParsesOnlyWellFormedCredentials) {
    // The scheme may be in lower case, and a lone colon is well formed, with an empty user and
    // password. The length 12 in the NUL row keeps the bytes after the NUL, which a plain literal
    // would lose; such a password is refused.
    const struct {
        std::string header;
        bool ok;
        std::string user, password;
    } cases[] = {
        {basic("prom:secret"), true, "prom", "secret"},
        {"basic " + basic("a:b").substr(6), true, "a", "b"},
        {basic("prom:pa:ss"), true, "prom", "pa:ss"},  // the first colon ends the user
        {basic(":"), true, "", ""},
        {basic("no-colon"), false, "", ""},
        {basic(std::string("prom:sec\0ret", 12)), false, "", ""},
        {"Basic !!!not-base64", false, "", ""},
        {"Bearer " + basic("a:b").substr(6), false, "", ""},
        {"Basic", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::optional<BasicCredentials> got = parseBasicAuthorization(c.header);
        ASSERT_EQ(got.has_value(), c.ok);
        // A refused header has nothing more to compare.
        if (!got) continue;
        EXPECT_EQ(got->user, c.user);
        EXPECT_EQ(got->password.text(), c.password);
    }
}

namespace {

// The verdict, and whether it came at once on the caller's thread.
std::pair<BasicAuth::Verdict, bool> authorize(BasicAuth& auth, const std::string* header) {
    std::promise<std::pair<BasicAuth::Verdict, bool>> result;
    const std::thread::id caller = std::this_thread::get_id();
    auth.authorize(header, [&result, caller](BasicAuth::Verdict v) {
        // A promise can be set once, so a second answer to the same request would throw here.
        result.set_value({v, std::this_thread::get_id() == caller});
    });
    return result.get_future().get();
}

}  // namespace

TEST(BasicAuth, OneAnswerForEveryWrongPartAndAtOnceForARememberedSuccess) {
    // The second user's hash has the $2y$ prefix, which must be accepted just as $2b$ is.
    BasicAuth auth({{"prom", bcrypt("right")}, {"y", bcrypt("other", "$2y$")}});
    using V = BasicAuth::Verdict;
    const std::string good = basic("prom:right");
    const struct {
        std::string header;
        V verdict;
    } cases[] = {
        {basic("prom:wrong"), V::Refused},   {basic("prom:righ"), V::Refused},
        {basic("nobody:right"), V::Refused}, {basic("PROM:right"), V::Refused},
        {basic("y:other"), V::Allowed},      {"Basic ???", V::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // Compares the verdict alone, as the thread may differ: a malformed header needs no
        // bcrypt.
        EXPECT_EQ(authorize(auth, &c.header).first, c.verdict);
    }
    // A null pointer stands for a request without the header; it is refused on the caller's
    // thread.
    EXPECT_EQ(authorize(auth, nullptr), std::make_pair(V::Refused, true));

    // The first success costs a bcrypt on a checking thread, the next ones nothing.
    EXPECT_EQ(authorize(auth, &good), std::make_pair(V::Allowed, false));
    EXPECT_EQ(authorize(auth, &good), std::make_pair(V::Allowed, true));
    // A failure is not remembered as one: it is checked again.
    const std::string bad = basic("prom:wrong");
    // The same credentials were refused in the loop above, yet the answer again comes from a
    // checking thread.
    EXPECT_EQ(authorize(auth, &bad), std::make_pair(V::Refused, false));
}

TEST(BasicAuth, AFullQueueAnswersBusyAtOnceWhileRememberedUsersPass) {
    // Cost 10 keeps the one thread busy while the six arrive.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_TRUE(crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt));
    crypt_data data{};
    const std::string slow = crypt_r("slow", salt, &data);
    // One checking thread and room for two waiting requests.
    BasicAuth auth({{"prom", bcrypt("right")}, {"slow", slow}}, {1, 2, 8});
    const std::string good = basic("prom:right");
    // This success has to be remembered before the queue fills, or the same user would be answered
    // Busy further down.
    ASSERT_EQ(authorize(auth, &good).first, BasicAuth::Verdict::Allowed);

    const std::string wrong = basic("slow:wrong");
    // Atomic, because callbacks run both on this thread and on the checking one.
    std::atomic<int> refused{0}, busy{0};
    std::atomic<int> atOnce{0};
    const std::thread::id caller = std::this_thread::get_id();
    for (int i = 0; i < 6; ++i)
        auth.authorize(&wrong, [&, caller](BasicAuth::Verdict v) {
            if (v == BasicAuth::Verdict::Busy) {
                ++busy;
                if (std::this_thread::get_id() == caller) ++atOnce;
            }
            if (v == BasicAuth::Verdict::Refused) ++refused;
        });
    EXPECT_LE(auth.waiting(), 2u);
    // Of six requests one can be running and two waiting, so at least 6 - 1 - 2 = 3 are turned
    // away. It may be four if the thread has not yet taken the first.
    EXPECT_GE(busy.load(), 3);
    // Every Busy came on the caller's thread, without waiting for a check.
    EXPECT_EQ(busy.load(), atOnce.load());
    // A remembered user needs no place in the queue and passes while it is full.
    EXPECT_EQ(authorize(auth, &good), std::make_pair(BasicAuth::Verdict::Allowed, true));
    // Gives the accepted checks up to 600 × 10 ms = 6 s and stops as soon as all six have an
    // answer.
    for (int i = 0; i < 600 && refused + busy < 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(refused + busy, 6);
}

TEST(BasicAuth, ACancelledCheckLeavesTheQueueUnanswered) {
    // Room for four waiting, so all four requests fit even if the thread has not started on the
    // first.
    BasicAuth auth({{"prom", bcrypt("right")}}, {1, 4, 8});
    const std::string wrong = basic("prom:wrong");
    std::atomic<int> answers{0};
    std::vector<std::uint64_t> checks;
    for (int i = 0; i < 4; ++i)
        checks.push_back(auth.authorize(&wrong, [&answers](BasicAuth::Verdict) { ++answers; }));
    // Each queued check has a number other than 0, which cancel() takes.
    for (const std::uint64_t check : checks) EXPECT_NE(check, 0u);
    // One may be running already; the waiting ones go unanswered.
    for (const std::uint64_t check : checks) auth.cancel(check);
    EXPECT_EQ(auth.waiting(), 0u);
    // Time for a running check to finish, and for any that was wrongly left in the queue to show
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(answers.load(), 1);
}
