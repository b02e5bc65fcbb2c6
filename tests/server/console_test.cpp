// The operators' console and /metrics over real HTTP on loopback, beside a
// real server with real clients: what answers without a sign-in, the
// sign-in and its throttle, the token against cross-site posts, every
// action through its JSON endpoint, the metrics after a known workload
// (checked by promtool too), and a cluster's users listed and disconnected
// on every node.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "server/admin/console.h"
#include "server/base/log.h"
#include "server/auth/password.h"
#include "server/base/texts.h"
#include "server/store/sqlite/sqlite_store.h"
#include "server_test_support.h"

namespace vexa::server::testing {
namespace {

using std::string;

constexpr char kAdminPassword[] = "console-pass";
constexpr char kMetricsToken[] = "scrape-token-0123456789";

struct HttpReply {
    int status = 0;
    string head, body;
    string Header(const string& name) const {
        std::smatch m;
        std::regex re("\r\n" + name + ": ([^\r]*)", std::regex::icase);
        return std::regex_search(head, m, re) ? m[1].str() : string();
    }
};

// A connection to the console from a loopback address of the test's choice
// (all of 127.0.0.0/8 is this machine), or -1.
int ConnectFrom(std::uint16_t port, const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{}, addr{};
    local.sin_family = addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends bytes as they are, reading all the while, and returns what the
// server answered once it closed; sending stops when the server has
// answered, so a refusal is seen however much was still to send.
HttpReply Raw(std::uint16_t port, const string& bytes, const char* from = "127.0.0.1") {
    HttpReply reply;
    int fd = ConnectFrom(port, from);
    if (fd < 0) return reply;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    string all;
    char chunk[65536];
    for (;;) {
        bool sending = sent < bytes.size() && all.empty();
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(fd, bytes.data() + sent, std::min(bytes.size() - sent, sizeof chunk), MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else if (errno != EAGAIN) sent = bytes.size();
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
            if (n > 0) all.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    auto end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.1 ", 0) != 0 || end == string::npos) return reply;
    reply.status = std::atoi(all.c_str() + 9);
    reply.head = all.substr(0, end);
    reply.body = all.substr(end + 4);
    return reply;
}

string Request(std::uint16_t port, const string& method, const string& path, const string& body = {},
               const std::vector<string>& headers = {}) {
    string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
    for (const string& h : headers) request += h + "\r\n";
    if (method == "POST")
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n";
    return request + "\r\n" + body;
}

// One request on a connection of its own ("Connection: close"), read to the end.
HttpReply Http(std::uint16_t port, const string& method, const string& path, const string& body = {},
               const std::vector<string>& headers = {}, const char* from = "127.0.0.1") {
    return Raw(port, Request(port, method, path, body, headers), from);
}

string CookieFrom(const HttpReply& r) {
    string c = r.Header("Set-Cookie");
    return c.substr(0, c.find(';'));
}

string CsrfIn(const string& html) {
    std::smatch m;
    return std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")) ? m[1].str() : string();
}

// A signed-in administrator.
struct Admin {
    std::uint16_t port = 0;
    string cookie, csrf;
    HttpReply signIn;

    Admin(std::uint16_t p, const string& password, const char* from = "127.0.0.1", const std::vector<string>& extra = {})
        : port(p) {
        HttpReply form = Http(port, "GET", "/login", {}, extra, from);
        std::vector<string> headers = extra;
        headers.push_back("Cookie: " + CookieFrom(form));
        signIn = Http(port, "POST", "/login", "csrf=" + CsrfIn(form.body) + "&password=" + password, headers, from);
        cookie = CookieFrom(signIn);
        std::smatch m;
        string session = Get("/api/session").body;
        if (std::regex_search(session, m, std::regex("\"csrf\":\"([0-9a-f]+)\""))) csrf = m[1].str();
    }
    bool SignedIn() const { return signIn.status == 303 && !csrf.empty(); }
    HttpReply Get(const string& path) const { return Http(port, "GET", path, {}, {"Cookie: " + cookie}); }
    HttpReply Post(const string& path, const string& form) const {
        return Http(port, "POST", path, form + "&csrf=" + csrf, {"Cookie: " + cookie});
    }
};

ServerOptions ConsoleOptions() {
    ServerOptions o = ServerUnderTest::FastOptions();
    o.admin.enabled = true;
    o.admin.port = 0;
    o.admin.metricsToken = kMetricsToken;
    return o;
}

void SetAdminPassword(Store& store) {
    ASSERT_TRUE(InitPasswordHashing());
    store.SetSetting(admin::kAdminPasswordSetting, *HashPassword(kAdminPassword));
}

// The client still gets its answers (Sync marks a missing one with an empty packet).
bool StillServed(Client& c) {
    std::vector<Packet> got = c.Sync();
    return got.empty() || got.back().code != -1;
}

string LoginAnswer(std::uint16_t port, const string& user, const string& password) {
    Client c(port);
    return c.Login(user, password);
}

TEST(Console, NothingAnswersWithoutASignInButTheSignInPageAndHealth) {
    ServerUnderTest server(ConsoleOptions());
    const std::uint16_t port = server.AdminPort();
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* location;
    } cases[] = {
        {"GET", "/", 303, "/login"},           {"GET", "/online", 303, "/login"},
        {"GET", "/accounts", 303, "/login"},   {"GET", "/account?id=10001", 303, "/login"},
        {"GET", "/mailboxes", 303, "/login"},  {"GET", "/log", 303, "/login"},
        {"POST", "/online/disconnect", 303, "/login"}, {"POST", "/account/disable", 303, "/login"},
        {"GET", "/api/overview", 401, ""},     {"GET", "/api/online", 401, ""},
        {"GET", "/api/accounts", 401, ""},     {"GET", "/api/account?id=10001", 401, ""},
        {"GET", "/api/mailboxes", 401, ""},    {"GET", "/api/log", 401, ""},
        {"GET", "/api/session", 401, ""},      {"POST", "/api/account/disable", 401, ""},
        {"GET", "/static/chart.js", 401, ""},  {"GET", "/static/console.js", 401, ""},
        {"GET", "/metrics", 401, ""},          {"GET", "/healthz", 200, ""},
        {"GET", "/login", 200, ""},            {"GET", "/static/console.css", 200, ""},
    };
    for (const Case& c : cases) {
        for (const char* cookie : {"", "Cookie: vexa_session=00ff00ff"}) {
            SCOPED_TRACE(string(c.method) + " " + c.path + " " + cookie);
            HttpReply r = Http(port, c.method, c.path, "id=10002", *cookie ? std::vector<string>{cookie} : std::vector<string>{});
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.Header("Location"), c.location);
            EXPECT_EQ(r.body.find("10001"), string::npos) << "nothing of the accounts";
        }
    }
    EXPECT_EQ(Http(port, "GET", "/healthz").body, "ok\n");
    EXPECT_NE(Http(port, "GET", "/login").Header("Content-Security-Policy").find("script-src 'self'"), string::npos);
    EXPECT_FALSE(server.StoreForSetup().FindById(10002)->disabled);
}

TEST(Console, SignInSetsAStrictHttpOnlyCookieAndGuessesAreThrottled) {
    ServerOptions options = ConsoleOptions();
    options.throttle.accountFree = 1;
    options.throttle.accountLock = 3;
    options.throttle.delay = std::chrono::milliseconds(1);
    options.throttle.maxDelay = std::chrono::milliseconds(2);
    ServerUnderTest server(options);
    SetAdminPassword(server.StoreForSetup());
    const std::uint16_t port = server.AdminPort();

    HttpReply form = Http(port, "GET", "/login");
    EXPECT_NE(form.Header("Set-Cookie").find("SameSite=Strict"), string::npos);
    // A sign-in without the form's cookie is refused whatever the password.
    EXPECT_EQ(Http(port, "POST", "/login", "csrf=" + CsrfIn(form.body) + "&password=" + kAdminPassword).status, 403);

    Admin good(port, kAdminPassword);
    ASSERT_TRUE(good.SignedIn()) << good.signIn.head;
    string cookie = good.signIn.Header("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), string::npos) << cookie;
    EXPECT_EQ(good.Get("/").status, 200);

    for (int i = 0; i < 3; ++i) {
        Admin wrong(port, "not-the-password");
        EXPECT_EQ(wrong.signIn.status, 401);
        EXPECT_NE(wrong.signIn.body.find("Wrong password"), string::npos);
        EXPECT_TRUE(wrong.cookie.rfind("vexa_signin=", 0) == 0) << "no session: " << wrong.cookie;
    }
    Admin locked(port, kAdminPassword);
    EXPECT_EQ(locked.signIn.status, 429) << "locked out even with the right password";
    EXPECT_FALSE(locked.signIn.Header("Retry-After").empty());
    EXPECT_EQ(good.Get("/api/overview").status, 200) << "a session already made stays";

    EXPECT_EQ(good.Post("/logout", "").status, 303);
    EXPECT_EQ(good.Get("/api/overview").status, 401) << "signed out";
}

TEST(Console, EveryPostNeedsTheSessionsTokenAndItsOwnOrigin) {
    ServerUnderTest server(ConsoleOptions());
    SetAdminPassword(server.StoreForSetup());
    Admin admin(server.AdminPort(), kAdminPassword);
    ASSERT_TRUE(admin.SignedIn());
    Client bob(server.Port());
    ASSERT_EQ(bob.Login("10002", "bob123"), "0");
    const char* paths[] = {"/online/disconnect", "/accounts/create", "/account/password", "/account/disable",
                           "/account/delete", "/logout"};
    const string form = "account=10002&id=10002&name=eve&password=evepass&confirm=yes";
    struct Forgery {
        const char* what;
        string token;
        std::vector<string> extra;
    } forgeries[] = {
        {"no token", "", {}},
        {"a wrong token", string(64, 'a'), {}},
        {"another site", admin.csrf, {"Origin: http://evil.example"}},
    };
    for (const char* path : paths) {
        for (const Forgery& f : forgeries) {
            for (const string& prefix : {string(), string("/api")}) {
                SCOPED_TRACE(prefix + path + ": " + f.what);
                std::vector<string> headers = {"Cookie: " + admin.cookie};
                headers.insert(headers.end(), f.extra.begin(), f.extra.end());
                EXPECT_EQ(Http(admin.port, "POST", prefix + path, form + "&csrf=" + f.token, headers).status, 403);
            }
        }
    }
    EXPECT_FALSE(server.StoreForSetup().FindById(10002)->disabled);
    EXPECT_FALSE(server.StoreForSetup().FindIdByName("eve"));
    EXPECT_TRUE(StillServed(bob)) << "bob is still connected";
    EXPECT_EQ(admin.Get("/api/overview").status, 200) << "still signed in";
    // The token in a header is as good as in the form.
    HttpReply viaHeader = Http(admin.port, "POST", "/api/account/disable", "id=10003",
                               {"Cookie: " + admin.cookie, "X-CSRF-Token: " + admin.csrf});
    EXPECT_EQ(viaHeader.status, 200) << viaHeader.body;
    EXPECT_TRUE(server.StoreForSetup().FindById(10003)->disabled);
}

TEST(Console, EveryActionWorksThroughItsJsonEndpointAndIsLogged) {
    TempDir backups;
    ServerOptions options = ConsoleOptions();
    options.admin.backupDir = backups.Path();
    ServerUnderTest server(options);
    SetAdminPassword(server.StoreForSetup());
    SetLogLevel(LogLevel::Info);  // the console's log page shows what was written
    std::mutex logMutex;
    std::vector<string> logged;
    SetLogObserver([&](LogLevel, std::string_view line) {
        std::lock_guard<std::mutex> lock(logMutex);
        logged.emplace_back(line);
    });
    Admin admin(server.AdminPort(), kAdminPassword);
    ASSERT_TRUE(admin.SignedIn());
    const std::uint16_t im = server.Port();
    // 测试员, in UTF-8 as a browser sends it.
    const string nickname = "%E6%B5%8B%E8%AF%95%E5%91%98";

    struct Step {
        const char* what;
        const char* path;
        string form;
        int status;
        std::function<void()> check;
    };
    std::unique_ptr<Client> dave;
    const Step steps[] = {
        {"create an account", "/api/accounts/create", "name=dave&nickname=" + nickname + "&password=dave1234", 200,
         [&] {
             dave = std::make_unique<Client>(im);
             EXPECT_EQ(dave->Login("dave", "dave1234"), "0");
             EXPECT_NE(admin.Get("/api/accounts?q=dave").body.find("\"nickname\":\"测试员\""), string::npos);
         }},
        {"a taken name", "/api/accounts/create", "name=dave&password=x", 409, [] {}},
        {"a name with a blank", "/api/accounts/create", "name=a+b&password=x", 400, [] {}},
        {"a password too long", "/api/accounts/create", "name=erin&password=" + string(20, 'p'), 400, [] {}},
        {"reset a password", "/api/account/password", "id=10004&password=newpass", 200,
         [&] {
             EXPECT_EQ(LoginAnswer(im, "dave", "dave1234")[0], texts::kLoginWrongPassword);
             EXPECT_EQ(LoginAnswer(im, "dave", "newpass"), "0") << "and the older login is replaced";
         }},
        {"disable: refused at login, and disconnected", "/api/account/disable", "id=10002", 200,
         [&] {
             EXPECT_EQ(LoginAnswer(im, "10002", "bob123"),
                       string(1, texts::kLoginDisabled) + texts::kAccountDisabled);
             EXPECT_NE(admin.Get("/api/account?id=10002").body.find("\"disabled\":true"), string::npos);
         }},
        {"enable", "/api/account/enable", "id=10002", 200,
         [&] { EXPECT_EQ(LoginAnswer(im, "10002", "bob123"), "0"); }},
        {"an unknown account", "/api/account/disable", "id=99999", 404, [] {}},
        {"a number that is no number", "/api/account/disable", "id=1e3", 404, [] {}},
        {"a backup, into the operator's folder whatever the request names", "/api/backup", "file=/tmp/elsewhere.db",
         200,
         [&] {
             std::vector<std::filesystem::path> files;
             for (const auto& entry : std::filesystem::directory_iterator(backups.Path())) files.push_back(entry.path());
             ASSERT_EQ(files.size(), 1u);
             EXPECT_EQ(files[0].extension(), ".db");
             EXPECT_EQ(OpenSqliteStore(files[0].string())->FindIdByName("dave"), 10004);
             EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere.db"));
         }},
        {"delete without the confirmation", "/api/account/delete", "id=10004", 400,
         [&] { EXPECT_TRUE(server.StoreForSetup().FindIdByName("dave")); }},
        {"delete", "/api/account/delete", "id=10004&confirm=yes", 200,
         [&] {
             EXPECT_TRUE(dave->WaitClosed()) << "the user goes with the account";
             EXPECT_EQ(LoginAnswer(im, "dave", "newpass")[0], texts::kLoginNoSuchAccount);
             EXPECT_EQ(admin.Get("/api/account?id=10004").status, 404);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        HttpReply r = admin.Post(step.path, step.form);
        EXPECT_EQ(r.status, step.status) << r.body;
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_NE(r.body.find(step.status == 200 ? "\"ok\":true" : "\"ok\":false"), string::npos) << r.body;
        step.check();
    }
    // Reading: a user's friends and blacklist, a mailbox by count alone.
    Client alice(im);
    ASSERT_EQ(alice.Login("10001", "alice123"), "0");
    alice.SendFramed(Chat("10001", "10003", "a secret text"));
    alice.Sync();
    string account = admin.Get("/api/account?id=10001").body;
    EXPECT_NE(account.find("\"nickname\":\"爱丽丝\""), string::npos) << account;
    EXPECT_NE(account.find("\"friends\":[{\"id\":10002,\"name\":\"10002\",\"nickname\":\"鲍勃\"}"), string::npos);
    EXPECT_NE(admin.Get("/api/mailbox?id=10003").body.find("\"count\":1"), string::npos);
    EXPECT_EQ(admin.Get("/mailboxes?user=10003").body.find("a secret text"), string::npos);
    EXPECT_NE(admin.Get("/mailboxes?user=10003").body.find("1 waiting"), string::npos);
    string online = admin.Get("/api/online").body;
    EXPECT_NE(online.find("\"name\":\"10001\""), string::npos) << online;
    EXPECT_NE(online.find("\"from\":\"127.0.0.1:"), string::npos) << online;
    HttpReply disconnect = admin.Post("/api/online/disconnect", "account=10001");
    EXPECT_EQ(disconnect.status, 200) << disconnect.body;
    EXPECT_TRUE(alice.WaitClosed());
    EXPECT_EQ(admin.Post("/api/online/disconnect", "account=10001").status, 404) << "no longer online";
    SetLogObserver(nullptr);
    int withAddress = 0;
    for (const string& line : logged) withAddress += line.find("console: administrator at 127.0.0.1 ") == 0;
    EXPECT_EQ(withAddress, 7) << "create, reset, disable, enable, backup, delete, disconnect";
    EXPECT_NE(admin.Get("/api/log").body.find("console: administrator signed in from 127.0.0.1"), string::npos);
    SetLogLevel(LogLevel::Error);
}

// Each row an attack that once worked on the console's HTTP edge: the
// request (raw bytes where the attack needs them), the status it must get,
// and afterwards the console and the IM server both still answering.
TEST(Console, TheHttpEdgeHoldsAgainstAttacks) {
    ServerOptions options = ConsoleOptions();
    // One failure earns a wait longer than a sign-in is held for its turn.
    options.throttle.accountFree = 1;
    options.throttle.delay = options.throttle.maxDelay = std::chrono::milliseconds(5000);
    options.limits.idleTimeout = std::chrono::minutes(5);  // bob waits through every row
    options.admin.publicUrl = "https://console.test/";       // behind a proxy, as the README has it
    ServerUnderTest server(options);
    SetAdminPassword(server.StoreForSetup());
    const std::uint16_t port = server.AdminPort();
    const string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    Client bob(server.Port());
    ASSERT_EQ(bob.Login("10002", "bob123"), "0");
    auto signIn = [&](const char* from, const char* password) { return Admin(port, password, from).signIn; };
    auto framed = [&](const string& lengths, const string& body) {
        return Raw(port, "POST /login HTTP/1.1\r\n" + host + lengths + "\r\n" + body);
    };

    struct Attack {
        const char* what;
        std::function<HttpReply()> attack;  // its last answer
        int status;
    } attacks[] = {
        {"a static path with any character for the dot",
         [&] { return Http(port, "GET", "/static/consoleXcss"); }, 404},
        {"48 MB of headers",
         [&] {
             string filler = "X-Filler: " + string(1000, 'a') + "\r\n";
             string request = "GET /login HTTP/1.1\r\n" + host;
             while (request.size() < 48u << 20) request += filler;
             return Raw(port, request + "\r\n");
         },
         431},
        {"more header fields than allowed",
         [&] {
             string request = "GET /login HTTP/1.1\r\n" + host;
             for (int i = 0; i < 100; ++i) request += "X-" + std::to_string(i) + ": 1\r\n";
             return Raw(port, request + "\r\n");
         },
         431},
        {"two Content-Lengths",
         [&] { return framed("Content-Length: 5\r\nContent-Length: 78\r\n", string(78, 'x')); }, 400},
        {"Transfer-Encoding and Content-Length",
         [&] { return framed("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"); }, 400},
        {"a Content-Length of 78abc", [&] { return framed("Content-Length: 78abc\r\n", string(78, 'x')); }, 400},
        {"a host name that is not the console's (DNS rebinding)",
         [&] { return Raw(port, "GET /login HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n");
         },
         421},
        {"two Host headers", [&] { return Raw(port, "GET /login HTTP/1.1\r\n" + host + host + "\r\n"); }, 400},
        {"slow senders, each still sending, while /healthz is asked",
         [&] {
             std::vector<int> slow;
             for (int i = 0; i < 16; ++i) {
                 slow.push_back(ConnectFrom(port, "127.0.0.4"));
                 string head = "GET /login HTTP/1.1\r\n" + host;
                 ::send(slow.back(), head.data(), head.size(), MSG_NOSIGNAL);
             }
             std::atomic<bool> done{false};
             std::thread trickle([&] {
                 for (int line = 0; !done; ++line) {
                     string field = "X-" + std::to_string(line) + ": 1\r\n";
                     for (int fd : slow) ::send(fd, field.data(), field.size(), MSG_NOSIGNAL);
                     std::this_thread::sleep_for(std::chrono::milliseconds(500));
                 }
             });
             HttpReply health = Http(port, "GET", "/healthz");
             done = true;
             trickle.join();
             // And each of them is cut off in the end, without a request.
             for (int fd : slow) {
                 char byte;
                 pollfd p{fd, POLLIN, 0};
                 EXPECT_TRUE(::poll(&p, 1, 30000) == 1 && ::recv(fd, &byte, 1, 0) <= 0) << "still open";
                 ::close(fd);
             }
             return health;
         },
         200},
        {"a wrong password from one address locks no other out",
         [&] {
             EXPECT_EQ(signIn("127.0.0.2", "wrong-password").status, 401);
             return signIn("127.0.0.1", kAdminPassword);
         },
         303},
        {"behind the proxy, a wrong password from one client locks no other out",
         [&] {
             EXPECT_EQ(Admin(port, "wrong-password", "127.0.0.1", {"X-Forwarded-For: 192.0.2.1"}).signIn.status, 401);
             return Admin(port, kAdminPassword, "127.0.0.1", {"X-Forwarded-For: 198.51.100.7, 192.0.2.2"}).signIn;
         },
         303},
        {"a refused sign-in takes no turn: back after Retry-After, let in",
         [&] {
             EXPECT_EQ(signIn("127.0.0.3", "wrong-password").status, 401);
             HttpReply refused = signIn("127.0.0.3", "wrong-password");
             EXPECT_EQ(refused.status, 429);
             std::this_thread::sleep_for(std::chrono::seconds(std::atoi(refused.Header("Retry-After").c_str())));
             return signIn("127.0.0.3", kAdminPassword);
         },
         303},
        {"metrics token guesses are slowed",
         [&] {
             const std::vector<string> wrong = {"Authorization: Bearer guessed-token-0123456789"};
             EXPECT_EQ(Http(port, "GET", "/metrics", {}, wrong, "127.0.0.5").status, 401);
             return Http(port, "GET", "/metrics", {}, wrong, "127.0.0.5");
         },
         429},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.what);
        HttpReply r = a.attack();
        EXPECT_EQ(r.status, a.status) << r.head;
        EXPECT_EQ(Http(port, "GET", "/healthz").body, "ok\n") << "the console answers";
        EXPECT_TRUE(StillServed(bob)) << "the IM server answers";
    }
    EXPECT_EQ(Http(port, "GET", "/metrics", {}, {string("Authorization: Bearer ") + kMetricsToken}).status, 200)
        << "the scraper's own address was never slowed";
}

// The value of one sample line of a metrics text, or -1.
double Sample(const string& text, const string& name) {
    auto at = text.find("\n" + name + " ");
    return at == string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
}

TEST(Console, MetricsCountAKnownWorkloadAndPassPromtool) {
    ServerUnderTest server(ConsoleOptions());
    const std::uint16_t im = server.Port();
    std::vector<std::unique_ptr<Client>> clients;
    auto client = [&] { return clients.emplace_back(std::make_unique<Client>(im)).get(); };
    Client* alice = client();
    Client* bob = client();
    ASSERT_EQ(alice->Login("10001", "alice123"), "0");
    ASSERT_EQ(bob->Login("10002", "bob123"), "0");
    EXPECT_EQ(client()->Login("10001", "wrong")[0], texts::kLoginWrongPassword);
    EXPECT_EQ(client()->Login("nobody", "x")[0], texts::kLoginNoSuchAccount);
    for (int i = 0; i < 5; ++i) alice->SendFramed(Chat("10001", "10002", "live", i));
    for (int i = 0; i < 3; ++i) alice->SendFramed(Chat("10001", "10003", "kept", i));
    alice->SendBody("0099" + string("not-me"));  // an exit for somebody else: dropped
    alice->Sync();
    bob->Sync();
    std::size_t sent = 0, received = 0;
    for (auto& c : clients) {
        sent += c->BytesSent();
        received += c->BytesReceived();
    }
    // A write is counted once the server hears it finished, which may be just after the client has read it.
    HttpReply r;
    for (int i = 0; i < 100; ++i) {
        r = Http(server.AdminPort(), "GET", "/metrics", {}, {string("Authorization: Bearer ") + kMetricsToken});
        if (Sample(r.body, "vexaim_sent_bytes_total") == static_cast<double>(received)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(Http(server.AdminPort(), "GET", "/metrics", {}, {"Authorization: Bearer wrong-token-0123456789"}).status,
              401);
    const string& m = r.body;
    struct Expected {
        const char* name;
        double value;
    } expected[] = {
        {"vexaim_connections_open", 4},
        {"vexaim_users_online", 2},
        {"vexaim_connections_refused_total{reason=\"per_address\"}", 0},
        {"vexaim_logins_succeeded_total", 2},
        {"vexaim_logins_failed_total{reason=\"wrong_password\"}", 1},
        {"vexaim_logins_failed_total{reason=\"no_such_account\"}", 1},
        {"vexaim_logins_failed_total{reason=\"disabled\"}", 0},
        {"vexaim_requests_total{code=\"1\"}", 4},
        {"vexaim_requests_total{code=\"3\"}", 8},
        {"vexaim_requests_total{code=\"7\"}", 2},
        {"vexaim_requests_total{code=\"99\"}", 1},
        {"vexaim_requests_dropped_total", 1},
        {"vexaim_messages_routed_total", 5},
        {"vexaim_messages_stored_total", 3},
        {"vexaim_mailbox_messages", 3},
        {"vexaim_mailbox_users", 1},
        {"vexaim_received_bytes_total", static_cast<double>(sent)},
        {"vexaim_sent_bytes_total", static_cast<double>(received)},
        {"vexaim_slow_reader_disconnects_total", 0},
        {"vexaim_chat_routing_seconds_count", 8},
        {"vexaim_login_hash_queue_seconds_count", 3},
        {"vexaim_login_hash_queue_seconds_bucket{le=\"+Inf\"}", 3},
    };
    for (const Expected& e : expected) EXPECT_EQ(Sample(m, e.name), e.value) << e.name << "\n" << m;
    EXPECT_GT(Sample(m, "vexaim_chat_routing_seconds_sum"), 0);

    // promtool reads the text as Prometheus would, and lints it.
    TempDir dir;
    const string file = dir.Path() + "/metrics.txt";
    std::ofstream(file) << m;
    FILE* lint = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
    ASSERT_NE(lint, nullptr);
    string said;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, lint)) said += buffer;
    EXPECT_EQ(::pclose(lint), 0) << said;
    EXPECT_EQ(said, "") << "no lint problems";
}

TEST(Console, AClusterIsShownAndManagedFromAnyNode) {
    TempDir backups;
    ServerOptions options = ConsoleOptions();
    options.admin.backupDir = backups.Path();
    ServerUnderTest server(options, true, 2);
    SetAdminPassword(server.StoreForSetup());
    Client alice(server.Port(0));
    Client bob(server.Port(1));
    ASSERT_EQ(alice.Login("10001", "alice123"), "0");
    ASSERT_EQ(bob.Login("10002", "bob123"), "0");
    Admin admin(server.AdminPort(0), kAdminPassword);
    ASSERT_TRUE(admin.SignedIn());
    string online = admin.Get("/api/online").body;
    EXPECT_NE(online.find("{\"account\":10001,\"name\":\"10001\",\"nickname\":\"爱丽丝\",\"node\":\"node1\""),
              string::npos) << online;
    EXPECT_NE(online.find("{\"account\":10002,\"name\":\"10002\",\"nickname\":\"鲍勃\",\"node\":\"node2\""),
              string::npos) << online;
    // The other node's counters come with its heartbeat.
    string overview;
    for (int i = 0; i < 60 && overview.find("\"node\":\"node2\",\"online\":1") == string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        overview = admin.Get("/api/overview").body;
    }
    EXPECT_NE(overview.find("\"node\":\"node1\",\"online\":1"), string::npos) << overview;
    EXPECT_NE(overview.find("\"node\":\"node2\",\"online\":1"), string::npos) << overview;
    HttpReply r = admin.Post("/api/online/disconnect", "account=10002");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(bob.WaitClosed()) << "closed by its own node";
    EXPECT_TRUE(StillServed(alice));
    r = admin.Post("/api/backup", "");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("pg_dump"), string::npos) << "said, not pretended: " << r.body;
}

}  // namespace
}  // namespace vexa::server::testing
