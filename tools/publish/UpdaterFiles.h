#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varo::publish {

// The files an installed updater keeps for itself, which a release folder
// copied from an installation holds too. Paths are given name by name below
// the release folder (the program's folder of an installation); names
// compare as Windows compares them, without regard to letter case
// (CaseKey).

// Why the updater's own file or folder at names must not be published, in
// words for the publisher; nothing when it is none of them. Never published:
// the updater's state (ADImage/update.state: the highest list sequence it
// accepted, which would make players refuse every later release), its run
// log and its lock (ADImage/update.log, ADImage/update.lock), together with
// the files it writes or sets aside beside them (the same name followed by a
// dot and more: "update.state.new", "update.lock.aside"); and, anywhere, the
// side files of downloads ("<name>.update", in plain or hashed form) and
// their resume records ("<name>.resume").
std::optional<std::string> WhyUpdaterOwns(const std::vector<std::string>& names, bool folder);

// Whether the file at names is the updater's configuration file
// (ADImage/<anything>_system.ini), which holds each installation's servers
// and key: published, it replaces every player's own.
bool IsConfigurationFile(const std::vector<std::string>& names);

}  // namespace varo::publish
