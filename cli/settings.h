// The instrument's settings as one table (settings.cpp), shared by show, set
// and calibrate.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.h"

namespace qm4170cli {

// The index of `text` among `names`, capital and small letters alike and
// blanks left out ("100mv" is "100 mV"), or its position when it is a number
// in range.
int parse_name(std::string_view text, const std::vector<std::string>& names, std::string_view what);

// Picks settings by class and name.
using SettingFilter = std::function<bool(std::string_view klass, std::string_view name)>;

// Records (class, setting, value) of the readable settings that `wanted`
// picks, in the table's order. Settings that one library call reads together
// are read with that one call.
std::vector<Record> read_settings(Session& session, const SettingFilter& wanted);

// Checks every (name, value) pair first: a UsageError leaves the instrument
// untouched. Then writes each group of settings that the pairs touch with its
// one library call, reading the group first unless every setting of it is
// given.
void write_settings(Session& session, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qm4170cli
