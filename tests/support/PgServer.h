// A PostgreSQL server of a test's own: initdb into the test's folder, the
// server listening on a Unix socket there and nowhere else
// (listen_addresses ''), password authentication, a database "line".
//
// The server refuses to run as root: when the tests run as root, initdb and
// the server run as Debian's "postgres" user. Either way the server dies
// with the test process (the parent-death signal, set after the change of
// user, which would clear it): a test killed by its time-out leaves no
// server behind.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrava::testing {

// Rows of a query in text form; "NULL" for a null.
using PgTextRows = std::vector<std::vector<std::string>>;

class PgServer {
 public:
  // A password with the characters a URL must escape, so that a test sees
  // that it is sent right and shown nowhere.
  static constexpr const char* kPassword = "k3y\"st@r/va%";

  explicit PgServer(const std::filesystem::path& dir)
      : dir_(dir), data_(dir / "pg-data"), socket_(ShortFolder()), log_(dir / "pg.log") {
    port_ = 20000 + static_cast<int>(getpid() % 20000);
    if (geteuid() == 0) {
      const passwd* user = getpwnam("postgres");
      if (!user) {
        ADD_FAILURE() << "running as root, and there is no user postgres to run the server as";
        return;
      }
      uid_ = user->pw_uid;
      gid_ = user->pw_gid;
    }
    std::filesystem::create_directories(data_);
    chmod(socket_.c_str(), 0755);
    const std::string pwfile = (dir / "pg-password").string();
    std::ofstream(pwfile) << kPassword << "\n";
    // The server's user enters the test's folder, and owns its own.
    chmod(dir.c_str(), 0755);
    for (const auto& path : {data_, socket_, std::filesystem::path(pwfile)}) {
      if (uid_) {
        EXPECT_EQ(chown(path.c_str(), *uid_, *gid_), 0) << path;
      }
    }
    chmod(data_.c_str(), 0700);
    const int initdb =
        Run({Bin("initdb"), "-D", data_.string(), "-U", "kestrava", "-A", "scram-sha-256",
             "--pwfile=" + pwfile, "--no-sync", "-E", "UTF8", "--locale=C"});
    if (initdb != 0) {
      ADD_FAILURE() << "initdb failed (" << initdb << "): " << Log();
      return;
    }
    if (!Start()) return;
    ok_ = Sql("CREATE DATABASE line", "postgres").has_value();
  }
  ~PgServer() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(socket_, ignored);
  }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool ok() const { return ok_; }

  // The URL of database `db` for kestrava-cli, password and all.
  std::string Url(const std::string& db = "line") const {
    return "postgresql://kestrava:" + Escaped(kPassword) + "@/" + db + "?host=" + socket_.string() +
           "&port=" + std::to_string(port_);
  }

  // Starts the server (again) and waits until it takes connections.
  bool Start() {
    if (server_ > 0) return true;
    server_ = Spawn({Bin("postgres"), "-D", data_.string(), "-k", socket_.string(), "-p",
                     std::to_string(port_), "-c", "listen_addresses=", "-c", "fsync=off", "-c",
                     "max_connections=40", "-c", "shared_buffers=16MB"},
                    SIGQUIT);
    const std::string ping = "host=" + socket_.string() + " port=" + std::to_string(port_) +
                             " dbname=postgres user=kestrava";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (PQping(ping.c_str()) != PQPING_OK) {
      int status = 0;
      if (waitpid(server_, &status, WNOHANG) == server_ ||
          std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the server did not start: " << Log();
        server_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Stops it at once (fast shutdown: the clients are cut off) and waits.
  void Stop() {
    if (server_ <= 0) return;
    kill(server_, SIGINT);
    int status = 0;
    waitpid(server_, &status, 0);
    server_ = -1;
  }

  // The test's own look, as the server's superuser: nullopt (a test
  // failure) on an error.
  std::optional<PgTextRows> Sql(const std::string& sql, const std::string& db = "line") const {
    PGconn* conn = PQconnectdb(Conninfo(db).c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      ADD_FAILURE() << "connect: " << PQerrorMessage(conn);
      PQfinish(conn);
      return std::nullopt;
    }
    PGresult* result = PQexec(conn, sql.c_str());
    std::optional<PgTextRows> rows;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      rows.emplace();
      for (int r = 0; r < PQntuples(result); ++r) {
        auto& row = rows->emplace_back();
        for (int c = 0; c < PQnfields(result); ++c) {
          row.push_back(PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c));
        }
      }
    } else {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
    }
    PQclear(result);
    PQfinish(conn);
    return rows;
  }

  // The first field of the first row, "" without one.
  std::string One(const std::string& sql) const {
    const auto rows = Sql(sql);
    return rows && !rows->empty() && !rows->front().empty() ? rows->front().front() : "";
  }

  std::string Log() const {
    std::ifstream file(log_);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  // A socket's path has at most 107 bytes: its folder cannot be under a
  // test's folder, named after the test.
  static std::filesystem::path ShortFolder() {
    char name[] = "/tmp/kestrava-pg-XXXXXX";
    if (!mkdtemp(name)) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return name;
  }

  static std::string Bin(const std::string& program) {
    return std::string(KESTRAVA_PG_BINDIR) + "/" + program;
  }

  static std::string Escaped(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  }

  std::string Conninfo(const std::string& db) const {
    return "host=" + socket_.string() + " port=" + std::to_string(port_) + " dbname=" + db +
           " user=kestrava password='" + kPassword + "'";  // no quote or backslash in it
  }

  // Starts `args` as the server's user, its output into the log; it gets
  // `deathSignal` when this thread ends.
  pid_t Spawn(std::vector<std::string> args, int deathSignal) const {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = log_.string();
    const pid_t parent = getpid();
    const bool drop = uid_.has_value();
    const uid_t uid = uid_.value_or(0);
    const gid_t gid = gid_.value_or(0);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only calls that are safe after fork, up to exec.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    if (prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || getppid() != parent) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }

  int Run(std::vector<std::string> args) const {
    const pid_t pid = Spawn(std::move(args), SIGKILL);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::filesystem::path dir_, data_, socket_, log_;
  int port_ = 0;
  std::optional<uid_t> uid_;
  std::optional<gid_t> gid_;
  pid_t server_ = -1;
  bool ok_ = false;
};

}  // namespace kestrava::testing
