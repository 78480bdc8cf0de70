/*
 * Tests the MQTT client's credentials and TLS settings: which password files are accepted, which
 * settings are refused before connecting, when an unencrypted connection gives a warning, and what
 * a real Mosquitto broker answers over TLS. Each test writes its files to a ScratchDir of its own
 * and points an MqttConfig at them. refusal() turns a thrown MqttSecurityError into text to
 * search, and Client drives a mosquitto handle whose callbacks leave the result for connect() to
 * report. Error texts about passwords and broker connections are also searched for the password,
 * which must not appear in them.
 */
#include "sinks/mqtt_security.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mosquitto_broker.h"

namespace qm4170d {
namespace {

namespace fs = std::filesystem;
using qm4170::testing::make_ca;
using qm4170::testing::make_certificate;
using qm4170::testing::MosquittoBroker;

// Serves as the broker's password for the user gateway, as the content of the right password file
// and as the text that no error may contain.
constexpr const char* kPassword = "s3cret-Pw";

// Declare it ahead of whatever uses its files, such as a running broker: locals are destroyed in
// reverse order, and its destructor removes the directory with all it holds.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string name = (fs::temp_directory_path() / "qm4170d-mqtt-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer of its own and cannot
    // work on a constant. It creates the directory as well as naming it.
    path = mkdtemp(name.data());
  }
  ~ScratchDir() { fs::remove_all(path); }
};

// The mode is set with chmod because the umask would cut bits from one given at creation, and the
// cases need exactly 0640 or 0660. The path is returned so that the call can stand where a path is
// wanted.
std::string write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
  return path;
}

// The what() of what `action` throws, "" when it throws nothing.
template <class Action>
std::string refusal(Action&& action) {
  // Another type of exception is not caught here and fails the test, so a refusal has to come as
  // MqttSecurityError.
  try {
    action();
  } catch (const MqttSecurityError& error) {
    return error.what();
  }
  return "";
}

// Covers the owner-only rule for the password file and the reading of its first line, from which a
// carriage return before the line feed is dropped as well.
TEST(MqttSecurity, PasswordFileIsRefusedWhenOthersMayReadOrWriteIt) {
  ScratchDir scratch;
  // A file with both group bits, 0660, is reported as readable; "writable" is expected where
  // writing is the one thing others may do, as with 0620.
  const struct Case {
    const char* text;
    mode_t mode;
    const char* password;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"s3cret-Pw\nnot this line\n", 0600, kPassword, ""},
      {"s3cret-Pw\r\n", 0400, kPassword, ""},
      {"s3cret-Pw", 0600, kPassword, ""},  // no line break at all
      {"s3cret-Pw\n", 0640, nullptr, "readable by others (mode 0640): chmod 600 "},
      {"s3cret-Pw\n", 0604, nullptr, "readable by others (mode 0604): chmod 600 "},
      {"s3cret-Pw\n", 0660, nullptr, "readable by others (mode 0660): chmod 600 "},
      {"s3cret-Pw\n", 0620, nullptr, "writable by others (mode 0620): chmod 600 "},
      {"\nsecond\n", 0600, nullptr, "its first line is empty"},
  };
  for (const Case& c : cases) {
    MqttConfig mqtt;
    mqtt.password_file = write_file(scratch.path + "/password", c.text, c.mode);
    // std::to_string writes the mode in decimal, so 0640 appears as 416 in the trace of a failure.
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.text);
    if (c.password) {
      EXPECT_EQ(read_password(mqtt), c.password);
      continue;
    }
    const std::string error = refusal([&] { read_password(mqtt); });
    // The message must name the file first and then the reason, so that the operator can see which
    // file to change.
    EXPECT_NE(error.find(*mqtt.password_file + ": " + c.error), std::string::npos) << error;
    EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
    fs::remove(*mqtt.password_file);
  }

  MqttConfig missing;
  missing.password_file = scratch.path + "/none";
  EXPECT_NE(refusal([&] { read_password(missing); }).find(scratch.path + "/none: No such file"), std::string::npos);
  // No password_file at all is no error: the result is std::nullopt, which is distinct from an
  // empty password.
  EXPECT_EQ(read_password(MqttConfig{}), std::nullopt);
}

// The handle keeps a pointer to this object for its callbacks, so a Client must stay where it was
// built. A copy would also destroy the same handle twice.
struct Client {
  mosquitto* handle = nullptr;
  // Empty until the broker answers; then the code of its CONNACK, where 0 means accepted.
  std::optional<int> connack;
  std::string last_log_error;
  Client() {
    // A static local is initialised once per process, so the library is set up before the first
    // mosquitto_new and not again for later clients.
    static const int init = mosquitto_lib_init();
    (void)init;
    // A null id with a clean session lets the library make up an id. The last argument comes back
    // as `self` in the callbacks.
    handle = mosquitto_new(nullptr, true, this);
    // The callbacks are C function pointers, to which a lambda converts only without captures;
    // hence the object comes in through `self`. Each error line replaces the one before it.
    mosquitto_log_callback_set(handle, [](mosquitto*, void* self, int level, const char* text) {
      if (level == MOSQ_LOG_ERR) static_cast<Client*>(self)->last_log_error = text;
    });
    mosquitto_connect_callback_set(handle,
                                   [](mosquitto*, void* self, int rc) { static_cast<Client*>(self)->connack = rc; });
  }
  ~Client() { mosquitto_destroy(handle); }

  // "" once the broker accepts it, else the failure as the sink logs it.
  std::string connect(const MqttConfig& mqtt) {
    // Must come before mosquitto_connect: user name, password and TLS files are used while the
    // connection is being set up.
    apply_security(handle, mqtt);
    int rc = mosquitto_connect(handle, mqtt.host.c_str(), mqtt.port, 10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // a guard against a hang
    // The CONNACK arrives through the callback, which runs inside mosquitto_loop. The loop ends on
    // the answer, on an error or at the deadline, and each turn waits at most 100 ms.
    while (rc == MOSQ_ERR_SUCCESS && !connack && std::chrono::steady_clock::now() < deadline)
      rc = mosquitto_loop(handle, 100, 1);
    // The broker's answer is looked at before rc: a broker that refuses also closes the
    // connection, so rc may hold an error by then that says less.
    if (connack) return *connack == 0 ? "" : connection_failure_text(mqtt, *connack, true, "");
    // Without an answer the reason lies in the library's return code and, for a TLS failure, in
    // the text it logged.
    return connection_failure_text(mqtt, rc, false, last_log_error);
  }
};

// The certificate files are empty because the errors expected here concern missing partners,
// missing files and modes, not contents. Nothing connects: apply_security itself has to throw.
TEST(MqttSecurity, SettingsThatCannotWorkAreRefusedBeforeConnecting) {
  ScratchDir scratch;
  const std::string ca = write_file(scratch.path + "/ca.crt", "", 0644);
  const std::string cert = write_file(scratch.path + "/client.crt", "", 0644);
  const std::string key = write_file(scratch.path + "/client.key", "", 0600);
  const std::string shared_key = write_file(scratch.path + "/shared.key", "", 0644);
  const std::string password = write_file(scratch.path + "/password", "pw\n", 0600);
  // Each row breaks one rule. In the row with shared_key all three TLS files are set and present,
  // so the mode 0644 of the key is what must be refused.
  const struct Case {
    std::optional<std::string> username, password_file, ca_file, cert_file, key_file;
    std::string error;
  } cases[] = {
      {{}, password, {}, {}, {}, "password_file is set without username"},
      {{}, {}, ca, cert, {}, "cert_file is set without key_file"},
      {{}, {}, ca, {}, key, "key_file is set without cert_file"},
      {{}, {}, {}, cert, key, "cert_file is set without ca_file"},
      {{}, {}, scratch.path + "/no-ca.crt", {}, {}, "ca_file " + scratch.path + "/no-ca.crt: No such file"},
      {{}, {}, ca, cert, shared_key, "key_file " + shared_key + ": readable by others (mode 0644)"},
      {"gateway", scratch.path + "/no-password", {}, {}, {}, "password_file " + scratch.path + "/no-password"},
  };
  for (const Case& c : cases) {
    MqttConfig mqtt;
    mqtt.username = c.username;
    mqtt.password_file = c.password_file;
    mqtt.ca_file = c.ca_file;
    mqtt.cert_file = c.cert_file;
    mqtt.key_file = c.key_file;
    Client client;
    const std::string error = refusal([&] { apply_security(client.handle, mqtt); });
    EXPECT_NE(error.find(c.error), std::string::npos) << "expected \"" << c.error << "\" in \"" << error << "\"";
  }
}

TEST(MqttSecurity, PlainConnectionOffLoopbackIsWarnedOf) {
  const struct Case {
    const char* host;
    bool warned;
  } cases[] = {{"localhost", false},
               {"127.0.0.1", false},
               {"127.3.2.1", false},
               {"::1", false},
               {"[::1]", false},
               {"::ffff:127.0.0.1", false},
               {"broker.plant", true},
               {"10.0.0.5", true},
               {"128.0.0.1", true},
               {"::ffff:10.0.0.5", true},
               {"localhost.plant.example", true},
               {"2001:db8::1", true}};
  for (const Case& c : cases) {
    MqttConfig mqtt;
    mqtt.host = c.host;
    mqtt.port = 1883;
    const std::string warning = plain_connection_warning(mqtt);
    EXPECT_EQ(!warning.empty(), c.warned) << c.host << ": " << warning;
    if (c.warned) {
      EXPECT_NE(warning.find(std::string(c.host)), std::string::npos) << warning;
    }
    // With a CA the connection uses TLS, so the same host, local or not, must no longer give a
    // warning.
    mqtt.ca_file = "/etc/ssl/plant-ca.crt";
    EXPECT_EQ(plain_connection_warning(mqtt), "") << c.host;
  }
}

// A broker with a TLS listener that wants a client certificate and a user
// name: the gateway's client through apply_security connects with the CA
// that signed the broker's certificate, its own certificate and its
// password, and is refused, saying why, when any of them is wrong.
TEST(MqttSecurity, TlsBrokerAcceptsTheRightCaCertificateAndPasswordOnly) {
  ScratchDir scratch;
  make_ca(scratch.path, "plant-ca");
  // Signs nothing here; it stands for a valid CA that is the wrong one.
  make_ca(scratch.path, "stranger-ca");
  make_certificate(scratch.path, "plant-ca", "broker");
  make_certificate(scratch.path, "plant-ca", "gateway");
  const std::string users = scratch.path + "/users";
  // -c creates the file and -b takes the password from the command line instead of asking, which a
  // test without a terminal needs.
  const std::string make_users = "mosquitto_passwd -c -b '" + users + "' gateway '" + kPassword + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_users.c_str()), 0);
  // allow_anonymous false makes user and password count, and require_certificate true asks for the
  // client's certificate too, so each can fail on its own. Declared after scratch, the broker
  // stops before its files are removed.
  MosquittoBroker broker(scratch.path, "cafile " + scratch.path + "/plant-ca.crt\ncertfile " + scratch.path +
                                           "/broker.crt\nkeyfile " + scratch.path + "/broker.key\npassword_file " +
                                           users + "\nallow_anonymous false\nrequire_certificate true\n");
  // The client's own password files, in plain text and mode 0600 as read_password demands; the
  // broker reads the users file instead.
  const std::string right_password = write_file(scratch.path + "/right", std::string(kPassword) + "\n", 0600);
  const std::string wrong_password = write_file(scratch.path + "/wrong", "guess\n", 0600);
  const std::string plant_ca = scratch.path + "/plant-ca.crt";
  const std::string stranger_ca = scratch.path + "/stranger-ca.crt";
  const std::string cert = scratch.path + "/gateway.crt";
  const std::string key = scratch.path + "/gateway.key";
  // The first two rows use the same files under two host names, so the broker's certificate has to
  // pass for both. Each later row changes one thing from the first: the CA, the password, or the
  // client's certificate with its key.
  const struct Case {
    std::string host, ca_file, password_file;
    std::optional<std::string> cert_file, key_file;
    std::string failure;  // "": connects
  } cases[] = {
      {"127.0.0.1", plant_ca, right_password, cert, key, ""},
      {"localhost", plant_ca, right_password, cert, key, ""},
      {"127.0.0.1", stranger_ca, right_password, cert, key,
       "certificate verification failed: the broker's certificate is not signed by the CA in ca_file " + stranger_ca},
      {"127.0.0.1", plant_ca, wrong_password, cert, key, "the broker refused the connection: "},
      // the broker asks for a client certificate
      {"127.0.0.1", plant_ca, right_password, {}, {}, "certificate required"},
  };
  for (const Case& c : cases) {
    MqttConfig mqtt;
    mqtt.host = c.host;
    mqtt.port = broker.port();
    mqtt.username = "gateway";
    mqtt.password_file = c.password_file;
    mqtt.ca_file = c.ca_file;
    mqtt.cert_file = c.cert_file;
    mqtt.key_file = c.key_file;
    Client client;
    const std::string failure = client.connect(mqtt);
    SCOPED_TRACE(c.host + " " + c.ca_file + " " + c.password_file);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_EQ(failure.rfind(c.host + ":" + std::to_string(broker.port()) + ": ", 0), 0u) << failure;
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
      EXPECT_EQ(failure.find(kPassword), std::string::npos) << failure;
    }
  }
}

}  // namespace
}  // namespace qm4170d
