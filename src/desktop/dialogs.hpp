#pragma once
// The one way the back end asks the user for a file or a yes/no answer. The
// window answers with GTK dialogs; the browser transport asks the page, where
// the e2e tests answer through the browser's own dialog handling. Tests may
// set their own.
//
// Contract: callable from any thread except the one that answers (the GTK
// main thread runs its dialogs itself when called there); a cancelled dialog
// answers an empty path or false, never an error. An error means no dialog
// could be shown or answered (the window or the page went away).
#include <string>

#include "core/error.hpp"
#include "uicontext/context.hpp"

namespace tq::desktop {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<std::string> OpenFile(const uicontext::OpenDialogOptions& options) = 0;
  virtual Result<std::string> SaveFile(const uicontext::SaveDialogOptions& options) = 0;
  virtual Result<bool> Confirm(const std::string& title, const std::string& message) = 0;
};

}  // namespace tq::desktop
