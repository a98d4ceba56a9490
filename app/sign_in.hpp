#pragma once
// Signing in on the console: the prompts for the user name and the password, the login, the lines
// that greet a signed-in console, and the logout at the end of the run.
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace t31 {

struct Login;
struct Session;
class Teardown;

// Asks for the user name on standard error (unless -user gave it; white space trimmed) and always
// for the password: with echo off on a console, otherwise the first line of standard input (its
// line break dropped, blanks kept). Signs the run's client in; the password is zeroed afterwards.
boost::asio::awaitable<Status> signIn(Session& s);

// The login banner: "登录成功…", the VIP level, relay limit and traffic used, and the concurrency
// line.
void printSignedIn(const Login& session);

// Registers the logout as a teardown step; it runs under a context of its own (5 s), since the
// run's may already have ended.
void signOutAtTheEnd(Session& s, Teardown& td);

}  // namespace t31
