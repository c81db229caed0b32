#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <cstdint>

#include "support/errors/error.h"
#include "support/errors/result.h"

namespace users {

/// A numeric user and primary group identity, for a child process or for file-system steps made
/// as someone else. Applying it leaves no supplementary groups. It names no account: the numbers
/// need no password-file entry.
struct Identity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  template <class V>
  void visitFields(V&& v) const {
    v("Uid", uid);
    v("Gid", gid);
  }
};

/// A user of the local password file: name, numeric ids as decimal texts, full name (the first
/// comma-separated part of the comment field) and home folder. Read straight from the file, never
/// through NSS, so that a fully static binary stays safe.
struct User {
  std::string Username;
  std::string Uid;
  std::string Gid;
  std::string Name;
  std::string HomeDir;

  template <class V>
  void visitFields(V&& v) const {
    v("Username", Username);
    v("Uid", Uid);
    v("Gid", Gid);
    v("Name", Name);
    v("HomeDir", HomeDir);
  }
};

/// Looks a user name up in the password file (default /etc/passwd). An unknown name gives the
/// error "user: unknown user <name>".
errors::Result<User> LookupUser(std::string_view name, std::string_view passwdPath = "/etc/passwd");

/// Why an entry's numeric id does not read: which one ("UID" or "GID") and the reading error,
/// whose text is this error's text.
class UnreadableId : public errors::ErrorDetail {
 public:
  UnreadableId(std::string_view which, errors::Error cause) : which_(which), cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  std::string_view Which() const { return which_; }

 private:
  std::string which_;
  errors::Error cause_;
};

/// The identity of `user`: its uid and primary gid read as unsigned 32-bit decimal numbers. The
/// error (an UnreadableId) is the reading error of whichever does not read
/// (`parsing "<text>": invalid syntax`, `parsing "<text>": value out of range`), uid first.
errors::Result<Identity> IdentityOf(const User& user);

}  // namespace users
