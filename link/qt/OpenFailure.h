// Why an open of a serial device failed, for the operator; kept free of Qt so it can be checked without
// a port.
#pragma once

#include <string>

// The reason an open of path failed with errno value err, in English, for the operator:
// names the group that owns the port when permission was denied.
std::string OpenFailureText(const std::string &path, int err);
