#pragma once
// A client connected to the scripted server, with everything it reports
// collected for the test to inspect.
#include <gtest/gtest.h>

#include <future>

#include "test_util.hpp"

namespace tq::ircclient::testing {

struct Scripted {
  ScriptServer server;
  Events events;
  std::mutex mu;
  std::vector<std::vector<std::string>> roomChanges;
  std::vector<std::string> errors;
  std::vector<CloseInfo> closes;
  std::vector<std::string> order;  // "error-event", "OnError", "OnClose" as they happen
  std::shared_ptr<Client> client;
  LinePeer peer;

  // The callbacks point into this object: end the client first.
  ~Scripted() {
    if (client) client->Close();
  }

  Config Base() {
    Config cfg;
    cfg.Server = "127.0.0.1";
    cfg.Port = server.Port();
    cfg.Nick = "alice";
    cfg.ConnectTimeout = 5s;
    cfg.OnEvent = [this](const Event& e) {
      if (e.Type == "error") {
        std::lock_guard lock(mu);
        order.push_back("error-event");
      }
      events.Add(e);
    };
    cfg.OnError = [this](const Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e.Text());
      order.push_back("OnError");
    };
    cfg.OnClose = [this](const CloseInfo& info) {
      std::lock_guard lock(mu);
      closes.push_back(info);
      order.push_back("OnClose");
    };
    cfg.OnRoomsChanged = [this](const std::vector<std::string>& rooms) {
      std::lock_guard lock(mu);
      roomChanges.push_back(rooms);
    };
    return cfg;
  }

  // Starts Connect, which blocks until registration; the caller drives the server.
  std::future<Status> StartConnect(Config cfg) {
    client = Client::New(std::move(cfg));
    auto c = client;
    return std::async(std::launch::async, [c] { return c->Connect(); });
  }

  // Reads the registration up to USER; returns the lines read.
  std::vector<std::string> ReadRegistration() {
    std::vector<std::string> lines;
    while (auto line = peer.ReadLine()) {
      lines.push_back(*line);
      if (line->rfind("USER ", 0) == 0) break;
    }
    return lines;
  }

  // A full registration without capabilities, ending with the MOTD.
  void Register(Config cfg) {
    auto done = StartConnect(std::move(cfg));
    auto p = server.Accept();
    ASSERT_TRUE(p) << "client did not connect";
    peer = std::move(*p);
    ReadRegistration();
    peer.Send(":irc.script 001 alice :Welcome");
    peer.Send(":irc.script 376 alice :End of MOTD");
    ASSERT_EQ(done.wait_for(tq::testsupport::kDeadline), std::future_status::ready);
    auto st = done.get();
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Everything the client writes next, up to the line that sentinel input produces.
  std::vector<std::string> LinesUntilSentinel() {
    EXPECT_TRUE(client->HandleInput("server", "/raw PING sentinel"));
    std::vector<std::string> lines;
    while (auto line = peer.ReadLine()) {
      if (*line == "PING sentinel") return lines;
      lines.push_back(*line);
    }
    ADD_FAILURE() << "sentinel never arrived";
    return lines;
  }

  // Waits until the server has seen everything sent before, by a PING round trip.
  void Sync() {
    peer.Send("PING :sync");
    ASSERT_TRUE(peer.WaitPrefix("PONG"));
  }
};

}  // namespace tq::ircclient::testing
