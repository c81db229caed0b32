#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace users {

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
errors::Error LookupUser(std::string_view name, User& out, std::string_view passwdPath = "/etc/passwd");

}  // namespace users
