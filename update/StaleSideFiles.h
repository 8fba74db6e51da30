#pragma once

#include <filesystem>
#include <vector>

namespace varo {

// Removes the side files (".update") and resume records (".resume") that
// no entry of the list uses, once a run has completed: then no download is
// under way and every downloaded file has been installed, so what is left
// of them is leftovers of earlier runs. listed: the file of every entry of
// the list, up to date or not, as the system's own path text.
//
// Only two kinds of file are looked at, and only in the folders that hold
// listed files:
// - the side files and records that the listed files' downloads take (the
//   plain and the hashed form, see DownloadedFileOf and ResumeFileOf);
// - every "<name>.resume" that reads as a resume record (ReadResumeRecord),
//   of a name listed now or once, and the "<name>.update" beside it.
// A name that the list installs is never removed (compared in any ASCII
// case), nor anything but a regular file: links are not followed, folders
// stay. The files removed, for the run's log.
std::vector<std::filesystem::path> RemoveStaleSideFiles(
    const std::vector<std::filesystem::path::string_type>& listed);

}  // namespace varo
