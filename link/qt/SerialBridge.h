// The Qt serial backend's own rules, kept free of Qt so they can be checked without a port.
#pragma once

#include "SerialRules.h"

#include <string>

// The reason an open of path failed with errno value err, in English, for the operator:
// names the group that owns the port when permission was denied.
std::string OpenFailureText(const std::string &path, int err);
