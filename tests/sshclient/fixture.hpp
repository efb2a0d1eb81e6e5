/*
 * Builds key-login profiles and secret getters for client tests and records what a client reports.
 * A test attaches a Sink before it connects; the callbacks then add data, errors and closes under
 * one mutex, and the accessors return copies made under the same lock. The callbacks hold the
 * Sink's address, so it must stay in place while the client can still call them.
 */
#pragma once
// Shared set-up of the integration tests: one sshd with a client key in its
// authorized_keys, and helpers to build profiles and connect.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "memstore.hpp"
#include "sshclient/client.hpp"
#include "support/sshd/sshd.hpp"
#include "support/deadline.hpp"

namespace tq::sshclient::testing {

namespace ts = tq::testsupport;

// Collects what a client reports.
struct Sink {
  std::mutex mu;
  std::string data;
  std::vector<std::string> errors;
  int closes = 0;
  void Attach(Client& c) {
    c.SetCallbacks(
        [this](std::vector<uint8_t> b) {
          std::lock_guard lk(mu);
          data.append(b.begin(), b.end());
        },
        [this](const Error& e) {
          std::lock_guard lk(mu);
          errors.push_back(e.Text());
        },
        [this] {
          std::lock_guard lk(mu);
          closes++;
        });
  }
  std::string Data() {
    std::lock_guard lk(mu);
    return data;
  }
  int Closes() {
    std::lock_guard lk(mu);
    return closes;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu);
    return errors;
  }
  // Searches all data collected so far, so text split over several chunks is still found. The lock
  // is free between polls.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds t = ts::kDeadline) {
    return ts::WaitUntil([&] { return Data().find(needle) != std::string::npos; }, t);
  }
};

inline models::Profile KeyProfile(int port, const std::string& keyPath) {
  models::Profile p;
  p.Protocol = "ssh";
  p.Host = "127.0.0.1";
  p.Port = port;
  p.Username = ts::TestLogin();
  p.ConnectTimeout = 10;
  models::SSHConfig s;
  s.PrivateKeyPath = keyPath;
  s.HostKeyPolicy = "accept-new";
  p.SSH = s;
  return p;
}

// Gives an error, not an empty string, to a login that asks for a secret.
inline SecretGetter NoSecret() {
  return [] { return Result<std::string>(Fail("no secret in this test")); };
}

inline SecretGetter FixedSecret(std::string s) {
  return [s] { return Result<std::string>(s); };
}

}  // namespace tq::sshclient::testing
