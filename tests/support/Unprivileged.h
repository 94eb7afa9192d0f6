// What an ordinary user meets: runs a piece of a test in a child process that has dropped to `nobody`
// when the tests run as root (as CI does), or as the user itself otherwise.
#pragma once

#include <functional>
#include <string>

// The user and group the child runs as under root.
constexpr unsigned NobodyUid = 65534;
constexpr unsigned NogroupGid = 65534;

// The text that `run` returned in the child, for the test to check; a child that could not drop its
// privileges or did not finish returns a text that says so.
std::string AsOrdinaryUser(const std::function<std::string()>& run);
