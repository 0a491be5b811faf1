#pragma once
// A thread that runs a function: the framework's readers, dispatchers and acceptors.
// Owned by the object whose loop it runs; that object stops the loop and waits.
#include <functional>
#include <string>

#include "platform/foundation/OxThread.h"

class OxCommThread : public OxThread {
 public:
  OxCommThread(std::string name, std::function<void()> body) : body_(std::move(body)) { SetName(std::move(name)); }
  void Run() override { body_(); }

 private:
  std::function<void()> body_;
};
