// The real network operation of the update check, against an HTTPS server on
// the loopback address that the test starts itself, with a self-signed
// certificate the client trusts explicitly, or not at all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/services/Defaults.h"
#include "core/update/HTTPSFetch.h"
#include "support/TestRig.h"

extern char** environ;

namespace halvane::https_fetch_test {
namespace {

// Answers every POST with a release record that echoes what it was sent.
constexpr const char* kServer = R"(import http.server, json, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        sent = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        out = json.dumps({"version": "9.9.9", "download": "https://x/y.dmg", "path": self.path,
                          "contentType": self.headers.get("Content-Type"), "sent": sent}).encode()
        self.send_response(200 if self.path == "/app/check" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

bool makeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    auto command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
                   " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                   key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The server, started on a free loopback port and stopped by its process ID.
class LocalServer {
public:
    LocalServer(const std::filesystem::path& cert, const std::filesystem::path& key, const std::filesystem::path& script) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string python = "python3", s = script.string(), c = cert.string(), k = key.string();
        char* argv[] = {python.data(), s.data(), c.data(), k.data(), nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (pid_ > 0) {
            FILE* from = fdopen(out[0], "r");
            if (from != nullptr && std::fscanf(from, "%d", &port_) != 1) port_ = 0;
            if (from != nullptr) std::fclose(from);
        } else {
            close(out[0]);
        }
    }
    ~LocalServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class HTTPSFetchTest : public testing::Test {
protected:
    void SetUp() override {
        test::resetUserState();
        dir_ = machine_.folder() / "https";
        std::filesystem::create_directories(dir_);
        ASSERT_TRUE(makeCertificate(dir_ / "cert.pem", dir_ / "key.pem")) << "openssl could not make a certificate";
        ASSERT_TRUE(makeCertificate(dir_ / "other.pem", dir_ / "other-key.pem"));
        std::ofstream(dir_ / "server.py") << kServer;
        server_ = std::make_unique<LocalServer>(dir_ / "cert.pem", dir_ / "key.pem", dir_ / "server.py");
        ASSERT_GT(server_->port(), 0) << "the local HTTPS server did not start (python3 missing?)";
        base_ = "https://127.0.0.1:" + std::to_string(server_->port());
    }

    UpdateCheck::Request post(const std::string& path) {
        return {"POST", base_ + path, {{"Content-Type", "application/json"}}, R"({"a":"b"})", 10};
    }

    test::TestMachine machine_;
    std::filesystem::path dir_;
    std::unique_ptr<LocalServer> server_;
    std::string base_;
};

TEST_F(HTTPSFetchTest, ATrustedServerAnswersWithStatusAndBody) {
    auto response = HTTPSFetch::perform(post("/app/check"), {(dir_ / "cert.pem").string()});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    auto body = nlohmann::json::parse(response->body);
    EXPECT_EQ(body["path"], "/app/check");
    EXPECT_EQ(body["contentType"], "application/json");
    EXPECT_EQ(body["sent"], R"({"a":"b"})");

    auto missing = HTTPSFetch::perform(post("/elsewhere"), {(dir_ / "cert.pem").string()});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(HTTPSFetchTest, AnUntrustedCertificateOrPlainHTTPFails) {
    EXPECT_FALSE(HTTPSFetch::perform(post("/app/check"), {(dir_ / "other.pem").string()}));
    EXPECT_FALSE(HTTPSFetch::perform(post("/app/check")));  // the system's store does not know it
    auto plain = post("/app/check");
    plain.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/app/check";
    EXPECT_FALSE(HTTPSFetch::perform(plain, {(dir_ / "cert.pem").string()}));
}

TEST_F(HTTPSFetchTest, TheUpdateCheckReachesTheConfiguredHost) {
    Defaults::shared().set(UpdateCheck::hostKey, "127.0.0.1:" + std::to_string(server_->port()));
    UpdateCheck check(Defaults::shared(), [this] { return machine_.virtualClock().now(); },
                      HTTPSFetch::fetch({(dir_ / "cert.pem").string()}));
    auto outcome = check.check("1.0.0", true);
    ASSERT_EQ(outcome.kind, UpdateCheck::Outcome::Case::newer);
    EXPECT_EQ(outcome.release->version, "9.9.9");
    EXPECT_EQ(check.available()->download, "https://x/y.dmg");
}

}  // namespace
}  // namespace halvane::https_fetch_test
