// The vexaim-server program itself: --help, demo accounts from the command
// line, serving at once, and a clean stop on SIGTERM and SIGINT that keeps
// what was still waiting for an offline user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include <fstream>

#include "protocol/requests.h"
#include "server/admin/console.h"
#include "server/auth/password.h"
#include "server/base/texts.h"
#include "server_test_support.h"
#include "server/store/sqlite/sqlite_store.h"

#include <sqlite3.h>

namespace vexa::server::testing {
namespace {

// A child process with its standard error captured.
struct Program {
    pid_t pid = -1;
    int errFd = -1;
    std::string err;

    // input, when given, is the program's standard input.
    explicit Program(std::vector<std::string> args, const std::string* input = nullptr) {
        int pipeFds[2], inFds[2] = {-1, -1};
        if (pipe(pipeFds) != 0 || (input && pipe(inFds) != 0)) return;
        pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], STDERR_FILENO);
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            if (input) {
                dup2(inFds[0], STDIN_FILENO);
                close(inFds[1]);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipeFds[1]);
        errFd = pipeFds[0];
        if (input) {
            close(inFds[0]);
            if (write(inFds[1], input->data(), input->size()) < 0) {
            }
            close(inFds[1]);
        }
    }
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (errFd >= 0) close(errFd);
    }
    // Reads output until pattern matches or time runs out.
    std::smatch WaitFor(const std::regex& pattern, int millis = 5000) {
        std::smatch match;
        for (int waited = 0; waited < millis; waited += 50) {
            if (std::regex_search(err, match, pattern)) return match;
            pollfd p{errFd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buffer[4096];
                ssize_t n = read(errFd, buffer, sizeof buffer);
                if (n > 0) err.append(buffer, static_cast<std::size_t>(n));
            }
        }
        std::regex_search(err, match, pattern);
        return match;
    }
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

const std::string kProgram = VEXAIM_SERVER_PATH;

TEST(ServerProgram, HelpListsEveryOption) {
    Program help({kProgram, "--help"});
    EXPECT_EQ(help.Wait(), 0);
    help.WaitFor(std::regex("--help"), 500);
    for (const char* option : {"--address", "--port", "--database", "--seed-demo", "--add-account", "--add-friends",
                               "--admin-only", "--max-connections", "--max-backlog", "--login-timeout",
                               "--idle-timeout", "--max-mail", "--hash-threads", "--log-level", "--threads", "--linger",
                               "--throttle-account", "--throttle-address", "--throttle-delay", "--throttle-forget",
                               "--throttle-lockout", "--store", "--cluster", "--node-name", "--store-threads",
                               "--tls-port", "--tls-cert", "--tls-key", "--tls-only", "--admin",
                               "--metrics-token-file", "--set-admin-password", "--config", "--print-config",
                               "--help"})
        EXPECT_NE(help.err.find(option), std::string::npos) << option;
    Program wrong({kProgram, "--port", "70000"});
    EXPECT_EQ(wrong.Wait(), 2);
}

TEST(ServerProgram, ServesAtOnceAndStopsCleanlyKeepingMail) {
    TempDir dir;
    const std::string db = dir.Path() + "/data/vexaim.db";
    for (int signal : {SIGTERM, SIGINT}) {
        Program server({kProgram, "--port", "0", "--database", db, "--seed-demo", "--add-account", "dave:pw",
                        "--add-friends", "dave:10001"});
        auto match = server.WaitFor(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
        ASSERT_FALSE(match.empty()) << server.err;
        auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
        {
            Client alice(port);
            ASSERT_EQ(alice.Login("10001", "alice123"), "0");
            Client dave(port);
            ASSERT_EQ(dave.Login("dave", "pw"), "0");
            IM_CHAT_DATA chat{};
            std::strcpy(chat.peer, "10003");
            std::strcpy(chat.content, "kept over a restart");
            chat.contentLength = static_cast<int32_t>(std::strlen(chat.content));
            alice.SendFramed(protocol::BuildChatRequest("10001", &chat));
            alice.Sync();
            kill(server.pid, signal);
            EXPECT_TRUE(alice.WaitClosed());
        }
        EXPECT_EQ(server.Wait(), 0) << server.err;
        server.WaitFor(std::regex("stopped"), 1000);
        EXPECT_NE(server.err.find("stopped"), std::string::npos) << server.err;
    }
    // Both chats waited in the database for carol.
    Program server({kProgram, "--port", "0", "--database", db});
    auto match = server.WaitFor(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
    ASSERT_FALSE(match.empty()) << server.err;
    Client carol(static_cast<std::uint16_t>(std::stoi(match[1])));
    ASSERT_EQ(carol.Login("10003", "carol123"), "0");
    int chats = 0;
    for (auto& p : carol.Sync()) chats += p.code == 3 && p.payload.find("kept over a restart") != std::string::npos;
    EXPECT_EQ(chats, 2);
}

// Every option of the command line, as --help lists them.
std::vector<std::string> HelpOptions() {
    Program help({kProgram, "--help"});
    help.Wait();
    help.WaitFor(std::regex("--help"), 500);
    std::vector<std::string> names;
    std::regex option("\n  --([a-z-]+)");
    for (auto it = std::sregex_iterator(help.err.begin(), help.err.end(), option); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

// What the program makes of a configuration file (and command-line options after it).
Program PrintedConfig(const std::string& dir, const std::string& text, std::vector<std::string> more = {}) {
    const std::string file = dir + "/vexaim-server.conf";
    std::ofstream(file) << text;
    std::vector<std::string> args = {kProgram, "--config", file, "--print-config"};
    args.insert(args.end(), more.begin(), more.end());
    return Program(args);
}

TEST(ServerProgram, TheConfigurationFileSetsEveryOptionAndTheCommandLineWins) {
    // One row per option: a line of the file, and what --print-config then says.
    struct Row {
        const char* line;
        const char* printed;
    } rows[] = {
        {"address = 0.0.0.0", "address = 0.0.0.0"},
        {"port = 7799", "port = 7799"},
        {"store = postgresql://vexa:s3cret@db/vexaim", "store = postgresql://vexa:********@db/vexaim"},
        {"database = /var/lib/vexaim/other.db", "store = sqlite:/var/lib/vexaim/other.db"},
        {"cluster = nats://127.0.0.1:4222", "cluster = nats://127.0.0.1:4222"},
        {"node-name = n7", "node-name = n7"},
        {"store-threads = 12", "store-threads = 12"},
        {"seed-demo = yes", "seed-demo = yes"},
        {"add-account = 10009:secret", "add-account = 10009:********"},
        {"add-friends = 10001:10009", "add-friends = 10001:10009"},
        {"admin-only = yes", "admin-only = yes"},
        {"set-password = 10009:secret", "set-password = 10009:********"},
        {"backup-to = /var/backups/vexaim.db", "backup-to = /var/backups/vexaim.db"},
        {"backup-dir = /var/backups/vexaim", "backup-dir = /var/backups/vexaim"},
        {"admin = 0.0.0.0:8080", "admin = 0.0.0.0:8080"},
        {"admin-url = https://console.example/", "admin-url = https://console.example/"},
        {"metrics-token-file = /etc/vexaim/metrics-token", "metrics-token-file = /etc/vexaim/metrics-token"},
        {"set-admin-password = /etc/vexaim/admin-password", "set-admin-password = /etc/vexaim/admin-password"},
        {"threads = 3", "threads = 3"},
        {"max-connections = 77", "max-connections = 77"},
        {"max-connections-per-address = 9", "max-connections-per-address = 9"},
        {"max-backlog = 70000", "max-backlog = 70000"},
        {"login-timeout = 11", "login-timeout = 11"},
        {"idle-timeout = 12", "idle-timeout = 12"},
        {"linger = 13", "linger = 13"},
        {"max-mail = 14", "max-mail = 14"},
        {"hash-threads = 5", "hash-threads = 5"},
        {"throttle-account = 4,9", "throttle-account = 4,9"},
        {"throttle-address = 30,60", "throttle-address = 30,60"},
        {"throttle-delay = 100,900", "throttle-delay = 100,900"},
        {"throttle-forget = 15", "throttle-forget = 15"},
        {"throttle-lockout = 16", "throttle-lockout = 16"},
        {"log-level = debug", "log-level = debug"},
        {"tls-port = 7443", "tls-port = 7443"},
        {"tls-cert = /etc/vexaim/cert.pem", "tls-cert = /etc/vexaim/cert.pem"},
        {"tls-key = /etc/vexaim/key.pem", "tls-key = /etc/vexaim/key.pem"},
        {"tls-only = yes", "tls-only = yes"},
    };
    TempDir dir;
    std::string all = "# every option at once\n";
    for (const std::string& name : HelpOptions()) {
        if (name == "help" || name == "config" || name == "print-config") continue;
        SCOPED_TRACE(name);
        const Row* row = nullptr;
        for (const Row& r : rows)
            if (std::string(r.line).rfind(name + " =", 0) == 0) row = &r;
        ASSERT_NE(row, nullptr) << "an option without a row here";
        Program p = PrintedConfig(dir.Path(), std::string("\n  ") + row->line + "  \n");
        EXPECT_EQ(p.Wait(), 0);
        p.WaitFor(std::regex("log-level = "), 1000);  // the last line printed
        EXPECT_NE(p.err.find(std::string("\n") + row->printed + "\n"), std::string::npos) << p.err;
        if (name != "database") all += std::string(row->line) + "\n";
    }
    // All together, each still as its own row says; then the command line over the file.
    Program together = PrintedConfig(dir.Path(), all + "add-account = 10010:other\n");
    EXPECT_EQ(together.Wait(), 0);
    together.WaitFor(std::regex("log-level = debug"), 1000);
    for (const Row& r : rows) {
        if (std::string(r.line).rfind("database", 0) != 0) {
            EXPECT_NE(together.err.find(std::string("\n") + r.printed + "\n"), std::string::npos) << r.printed;
        }
    }
    EXPECT_NE(together.err.find("\nadd-account = 10010:********\n"), std::string::npos) << "options that repeat, repeat";
    // Passwords, in every form a connection string may hold them, stay out of what is printed.
    struct Hidden {
        const char* line;
        const char* printed;
    } hidden[] = {
        {"store = host=db password='s3 cr\\'et' dbname=vexaim", "store = host=db password=******** dbname=vexaim"},
        {"store = postgresql://db/vexaim?sslmode=require&password=s3cret",
         "store = postgresql://db/vexaim?sslmode=require&password=********"},
        {"cluster = nats://vexa:s3cret@127.0.0.1:4222", "cluster = nats://vexa:********@127.0.0.1:4222"},
    };
    for (const Hidden& h : hidden) {
        Program p = PrintedConfig(dir.Path(), std::string(h.line) + "\n");
        EXPECT_EQ(p.Wait(), 0);
        p.WaitFor(std::regex("log-level"), 1000);
        EXPECT_NE(p.err.find(std::string("\n") + h.printed + "\n"), std::string::npos) << p.err;
    }
    EXPECT_EQ(together.err.find("s3"), std::string::npos) << together.err;
    Program over = PrintedConfig(dir.Path(), all, {"--port", "7800", "--admin", "9001"});
    EXPECT_EQ(over.Wait(), 0);
    over.WaitFor(std::regex("log-level"), 1000);
    EXPECT_NE(over.err.find("\nport = 7800\n"), std::string::npos) << over.err;
    EXPECT_NE(over.err.find("\nadmin = 127.0.0.1:9001\n"), std::string::npos) << over.err;
    EXPECT_EQ(over.err.find("port = 7799"), std::string::npos);

    struct Bad {
        const char* text;
        const char* said;
    } bad[] = {
        {"port = 7799\nno-such-option = 1\n", "line 2: unknown option no-such-option"},
        {"port = 70000\n", "line 1: --port needs"},
        {"seed-demo = maybe\n", "line 1: seed-demo needs yes or no"},
        {"just words\n", "line 1: expected NAME = VALUE"},
        {"config = /etc/other.conf\n", "line 1: unknown option config"},
        {"--port = 1\n", "line 1: expected an option name"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        Program p = PrintedConfig(dir.Path(), b.text);
        EXPECT_EQ(p.Wait(), 2);
        p.WaitFor(std::regex("see --help"), 1000);
        EXPECT_NE(p.err.find(b.said), std::string::npos) << p.err;
    }
}

TEST(ServerProgram, TheAdministratorPasswordIsSetFromAFileOrStandardInputAsAHash) {
    TempDir dir;
    const std::string db = dir.Path() + "/vexaim.db";
    const std::string file = dir.Path() + "/password";
    std::ofstream(file) << "from-a-file\nignored second line\n";
    const std::string typed = "typed-in-password\n", shortOne = "short\n";
    struct Case {
        std::vector<std::string> args;
        const std::string* input;
        int exit;
        const char* password;  // the one that verifies afterwards
    } cases[] = {
        {{"--set-admin-password", file}, nullptr, 0, "from-a-file"},
        {{"--set-admin-password", "-"}, &typed, 0, "typed-in-password"},
        {{"--set-admin-password", "-"}, &shortOne, 2, "typed-in-password"},
        {{"--set-admin-password", dir.Path() + "/missing"}, nullptr, 2, "typed-in-password"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {kProgram, "--database", db, "--admin-only"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Program p(args, c.input);
        EXPECT_EQ(p.Wait(), c.exit);
        auto store = OpenSqliteStore(db);
        std::string hash = store->Setting(admin::kAdminPasswordSetting);
        EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
        EXPECT_TRUE(VerifyPassword(hash, c.password));
        EXPECT_EQ(hash.find(c.password), std::string::npos);
    }
}

std::uint16_t ListeningPort(Program& server) {
    auto match = server.WaitFor(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
    return match.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(match[1]));
}

// SIGTERM while thousands of chats are on their way to a client that does
// not read, and that says something after the stop began: every chat
// reaches it, on the old connection or after the restart, whether the client
// reads on at once or only once the server has gone.
TEST(ServerProgram, SigtermLosesNoChatInFlight) {
    for (bool readsAfterExit : {false, true}) {
        SCOPED_TRACE(readsAfterExit ? "reads after the exit" : "reads at once");
        TempDir dir;
        const std::string db = dir.Path() + "/vexaim.db";
        Program server({kProgram, "--port", "0", "--database", db, "--seed-demo", "--max-backlog", "16777216",
                        "--max-mail", "100000", "--linger", "2"});
        std::uint16_t port = ListeningPort(server);
        ASSERT_NE(port, 0) << server.err;
        Client writer(port);
        Client reader(port, 64 * 1024);
        ASSERT_EQ(reader.Login("10003", "carol123"), "0");
        ASSERT_EQ(writer.Login("10001", "alice123"), "0");
        reader.Sync();
        const int sent = 3000;
        for (int i = 0; i < sent; ++i) writer.SendFramed(Chat("10001", "10003", std::string(900, 'x'), i));
        writer.Sync();
        auto stopAt = std::chrono::steady_clock::now();
        kill(server.pid, SIGTERM);
        reader.SendRaw(protocol::BuildKeepAliveRequest());
        std::vector<int> ids;
        if (!readsAfterExit) ReadChats(reader, ids);
        EXPECT_EQ(server.Wait(), 0) << server.err;
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(6)) << "the linger time bounds the stop";
        if (readsAfterExit) ReadChats(reader, ids);
        std::size_t onOld = ids.size();
        reader.Close();

        Program again({kProgram, "--port", "0", "--database", db});
        port = ListeningPort(again);
        ASSERT_NE(port, 0) << again.err;
        Client back(port);
        ASSERT_EQ(back.Login("10003", "carol123"), "0");
        while (auto p = back.Read()) {
            if (p->code == 3) ids.push_back(ChatId(*p));
            if (!ids.empty() && ids.back() == sent - 1) break;
        }
        for (const Packet& p : back.Sync())
            if (p.code == 3) ids.push_back(ChatId(p));
        Arrivals a = CheckArrivals(ids, sent);
        EXPECT_TRUE(a.complete) << a.problem;
        EXPECT_TRUE(a.inOrder) << a.problem;
        if (readsAfterExit) {
            EXPECT_LT(onOld, static_cast<std::size_t>(sent)) << "the restart must have had a part";
        }
        std::printf("[ close ] %-26s %5d chats: %5zu on the old connection, %5zu after the restart, %d duplicates\n",
                    readsAfterExit ? "SIGTERM, reads after exit" : "SIGTERM", sent, onOld, ids.size() - onOld,
                    a.duplicates);
    }
}

// While the server serves logged-in users, the operator works on its
// database: each row a command (the program's own account work, or sqlite3),
// what it says, and what the running server does differently at once.
TEST(ServerProgram, CommandsOnTheLiveDatabaseTakeEffectAtOnce) {
    TempDir dir;
    const std::string db = dir.Path() + "/vexaim.db";
    Program server({kProgram, "--port", "0", "--database", db, "--seed-demo"});
    std::uint16_t port = ListeningPort(server);
    ASSERT_NE(port, 0) << server.err;
    Client alice(port), carol(port);
    ASSERT_EQ(alice.Login("10001", "alice123"), "0");
    ASSERT_EQ(carol.Login("10003", "carol123"), "0");
    auto chatArrives = [&] {
        alice.SendFramed(Chat("10001", "10003", "hello"));
        alice.Sync();
        for (const Packet& p : carol.Sync())
            if (p.code == 3) return true;
        return false;
    };
    ASSERT_TRUE(chatArrives()) << "the server has read the blacklist into memory";
    auto friendList = [&](const char* user, const char* password) {
        Client c(port);
        std::string all = c.Login(user, password);
        c.SendFramed(protocol::BuildInitDataRequest(0));
        for (const Packet& p : c.Sync()) all += p.payload;
        return all;
    };
    auto adminOnly = [&](std::vector<std::string> work) {
        std::vector<std::string> args = {kProgram, "--database", db, "--admin-only"};
        args.insert(args.end(), work.begin(), work.end());
        return args;
    };
    struct Row {
        const char* what;
        std::vector<std::string> command;
        const char* said;
        std::function<void()> check;
    } rows[] = {
        {"a new account logs in", adminOnly({"--add-account", "dave:davepw"}), "account dave created",
         [&] { EXPECT_EQ(Client(port).Login("dave", "davepw"), "0"); }},
        {"two accounts become friends", adminOnly({"--add-friends", "dave:10003"}), "dave and 10003 are friends",
         [&] { EXPECT_NE(friendList("dave", "davepw").find("<name>10003</name>"), std::string::npos); }},
        {"a changed password takes effect", adminOnly({"--set-password", "10002:newpw"}), "password of 10002 changed",
         [&] {
             EXPECT_EQ(Client(port).Login("10002", "bob123")[0], texts::kLoginWrongPassword);
             EXPECT_EQ(Client(port).Login("10002", "newpw"), "0");
         }},
        {"a blacklist entry holds at the next chat",
         {VEXA_SQLITE3, db, "INSERT INTO blacklist (owner, blocked) VALUES (10003, 10001)"}, "",
         [&] { EXPECT_FALSE(chatArrives()); }},
        {"sqlite3 reads the live file", {VEXA_SQLITE3, db, "SELECT count(*) FROM accounts"}, "4\n", [] {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Program p(row.command);
        EXPECT_EQ(p.Wait(), 0);
        p.WaitFor(std::regex(row.said), 2000);
        EXPECT_NE(p.err.find(row.said), std::string::npos) << p.err;
        row.check();
    }
    server.WaitFor(std::regex("ERROR|WARN"), 300);
    EXPECT_EQ(server.err.find("ERROR"), std::string::npos) << "no request failed: " << server.err;
}

// A program of the operator's that holds the file's write lock past the busy
// time (an open BEGIN in sqlite3): the chats read meanwhile wait, in order,
// and go on once it commits; none is dropped.
TEST(ServerProgram, AWriteLockHeldLongByAnotherProgramIsWaitedOut) {
    TempDir dir;
    const std::string db = dir.Path() + "/vexaim.db";
    Program server({kProgram, "--port", "0", "--database", db, "--seed-demo"});
    std::uint16_t port = ListeningPort(server);
    ASSERT_NE(port, 0) << server.err;
    Client alice(port);
    ASSERT_EQ(alice.Login("10001", "alice123"), "0");
    sqlite3* tool = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &tool), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(tool, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int id = 0; id < 3; ++id) alice.SendFramed(Chat("10001", "10002", "while locked", id));
    EXPECT_FALSE(server.WaitFor(std::regex("waits for the database"), 5000).empty()) << server.err;
    EXPECT_EQ(sqlite3_exec(tool, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(tool);
    EXPECT_FALSE(server.WaitFor(std::regex("went on"), 3000).empty()) << server.err;
    alice.Sync();
    Client bob(port);
    ASSERT_EQ(bob.Login("10002", "bob123"), "0");
    std::vector<int> ids;
    for (const Packet& p : bob.Sync())
        if (p.code == 3) ids.push_back(ChatId(p));
    Arrivals a = CheckArrivals(ids, 3);
    EXPECT_TRUE(a.complete && a.inOrder && a.duplicates == 0) << a.problem;
}

// While about 1,000 chats a second flow, half to a user online and half
// piling up in the mailbox of one who is not, an account is added from the
// command line (waiting for the server's writes, not failing) and then a
// backup made: it is a valid database, and a server started on it serves
// that account and exactly the mail it held, in order.
TEST(ServerProgram, ABackupOfTheLiveDatabaseIsWholeAndServes) {
    TempDir dir;
    const std::string db = dir.Path() + "/vexaim.db", backup = dir.Path() + "/backup.db";
    Program server({kProgram, "--port", "0", "--database", db, "--seed-demo", "--max-mail", "100000"});
    std::uint16_t port = ListeningPort(server);
    ASSERT_NE(port, 0) << server.err;
    Client alice(port), bob(port, 4 << 20);
    ASSERT_EQ(alice.Login("10001", "alice123"), "0");
    ASSERT_EQ(bob.Login("10002", "bob123"), "0");
    std::atomic<bool> stop{false};
    int sent = 0;  // chats to carol, numbered 0.. in the order sent
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            bool toCarol = i % 2 == 0;
            // Long enough that the copy takes several steps.
            alice.SendFramed(Chat("10001", toCarol ? "10003" : "10002", std::string(600, 'c'), toCarol ? sent++ : i));
            std::this_thread::sleep_until(start + std::chrono::milliseconds(i + 1));  // 1,000 a second
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Program add({kProgram, "--database", db, "--admin-only", "--add-account", "dave:davepw"});
    int added = add.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Program copy({kProgram, "--database", db, "--backup-to", backup});
    int copied = copy.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stop = true;
    writer.join();
    alice.Sync();
    std::printf("[ backup ] %d chats a second while the account was added and the copy made\n",
                static_cast<int>(2 * sent / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
    ASSERT_EQ(added, 0) << add.err;
    ASSERT_EQ(copied, 0) << copy.err;
    server.WaitFor(std::regex("ERROR|WARN"), 300);
    EXPECT_EQ(server.err.find("ERROR"), std::string::npos) << "no request failed: " << server.err;

    auto query = [&](const std::string& file, const char* sql) {
        Program p({VEXA_SQLITE3, file, sql});
        p.Wait();
        p.WaitFor(std::regex("\n"), 2000);
        return p.err.substr(0, p.err.find('\n'));
    };
    EXPECT_EQ(query(backup, "PRAGMA integrity_check"), "ok");
    const int held = std::stoi("0" + query(backup, "SELECT count(*) FROM mailbox WHERE recipient = 10003"));
    // A chat that met the file locked waits and is tried again, and the
    // keep-alive of Sync may pass it; it is stored once the file is free.
    int total = 0;
    for (int tries = 0; tries < 50 && total != sent; ++tries) {
        if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        total = std::stoi("0" + query(db, "SELECT count(*) FROM mailbox WHERE recipient = 10003"));
    }
    EXPECT_EQ(total, sent);
    EXPECT_GT(held, 0) << "the chats before the backup";
    EXPECT_LT(held, sent) << "the chats after it";

    Program restored({kProgram, "--port", "0", "--database", backup});
    port = ListeningPort(restored);
    ASSERT_NE(port, 0) << restored.err;
    EXPECT_EQ(Client(port).Login("dave", "davepw"), "0");
    Client carol(port, 4 << 20);
    ASSERT_EQ(carol.Login("10003", "carol123"), "0");
    std::vector<int> ids;
    while (static_cast<int>(ids.size()) < held)
        if (auto p = carol.Read()) {
            if (p->code == 3) ids.push_back(ChatId(*p));
        } else {
            break;
        }
    for (const Packet& p : carol.Sync())
        if (p.code == 3) ids.push_back(ChatId(p));
    Arrivals a = CheckArrivals(ids, held);
    EXPECT_TRUE(a.complete && a.inOrder && a.duplicates == 0) << a.problem;
    EXPECT_EQ(static_cast<int>(ids.size()), held) << "the mail as it was at the backup, nothing later";
}

// What the backup and its folder refuse: each row the options, the exit and what is said.
TEST(ServerProgram, BackupsRefuseWhatTheyCannotDo) {
    TempDir dir;
    const std::string db = dir.Path() + "/vexaim.db";
    {
        Program seed({kProgram, "--database", db, "--seed-demo", "--admin-only"});
        ASSERT_EQ(seed.Wait(), 0);
    }
    struct Row {
        std::vector<std::string> args;
        int exit;
        const char* said;
    } rows[] = {
        {{"--store", "postgresql://vexa@127.0.0.1:1/vexaim", "--backup-to", dir.Path() + "/pg.db"}, 1, "pg_dump"},
        {{"--database", db, "--backup-to", db}, 1, "is the database itself"},
        {{"--database", db, "--backup-to", db + "-wal"}, 1, "is the database itself"},
        {{"--database", dir.Path() + "/missing.db", "--backup-to", dir.Path() + "/copy.db"}, 1, "cannot open database"},
        {{"--database", db, "--backup-to", dir.Path() + "/no/such/folder/copy.db"}, 1, "no/such/folder"},
        {{"--database", db, "--admin", "0", "--backup-dir", dir.Path() + "/missing"}, 2,
         "--backup-dir needs an existing folder"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {kProgram};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(args.back());
        Program p(args);
        EXPECT_EQ(p.Wait(), row.exit);
        p.WaitFor(std::regex(row.said), 2000);
        EXPECT_NE(p.err.find(row.said), std::string::npos) << p.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/missing.db")) << "a backup never makes a database";
    Program check({VEXA_SQLITE3, db, "PRAGMA integrity_check; SELECT count(*) FROM accounts"});
    EXPECT_EQ(check.Wait(), 0);
    check.WaitFor(std::regex("ok\n3\n"), 2000);
    EXPECT_NE(check.err.find("ok\n3\n"), std::string::npos) << "the database is untouched: " << check.err;
}

// What the server makes is for its own user alone (a folder 0700, the
// database and its write-ahead log 0600), and what it finds open to other
// users is named in a warning, as is a console on a public address.
TEST(ServerProgram, DataAndSecretsAreClosedToOtherUsers) {
    TempDir dir;
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    const std::string fresh = dir.Path() + "/made/data";
    {
        Program server({kProgram, "--port", "0", "--database", fresh + "/vexaim.db", "--seed-demo"});
        std::uint16_t port = ListeningPort(server);
        ASSERT_NE(port, 0) << server.err;
        Client alice(port);
        ASSERT_EQ(alice.Login("10001", "alice123"), "0");
        EXPECT_EQ(mode(dir.Path() + "/made"), 0700);
        EXPECT_EQ(mode(fresh), 0700);
        EXPECT_TRUE(std::filesystem::exists(fresh + "/vexaim.db-wal"));
        for (const auto& entry : std::filesystem::directory_iterator(fresh))
            EXPECT_EQ(mode(entry.path()), 0600) << entry.path();
        EXPECT_EQ(server.err.find("open to other users"), std::string::npos) << server.err;
    }
    const std::string found = dir.Path() + "/found";
    ::mkdir(found.c_str(), 0755);
    std::ofstream(found + "/vexaim.db").close();
    std::ofstream(found + "/token") << "a-scrape-token-of-some-length\n";
    for (const std::string& path : {found, found + "/vexaim.db", found + "/token"})
        ::chmod(path.c_str(), path == found ? 0755 : 0644);
    Program server({kProgram, "--port", "0", "--database", found + "/vexaim.db", "--admin", "0.0.0.0:0",
                    "--metrics-token-file", found + "/token"});
    ASSERT_FALSE(server.WaitFor(std::regex("console on http://0\\.0\\.0\\.0:")).empty()) << server.err;
    server.WaitFor(std::regex("not a loopback address"), 1000);
    for (const std::string& warning :
         {"the data folder " + found + " is open to other users (mode 0755)",
          "the database " + found + "/vexaim.db is open to other users (mode 0644)",
          "the secret file " + found + "/token is open to other users (mode 0644)",
          std::string("console: 0.0.0.0 is not a loopback address")})
        EXPECT_NE(server.err.find(warning), std::string::npos) << warning << "\n" << server.err;
}

}  // namespace
}  // namespace vexa::server::testing
