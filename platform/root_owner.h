// Whose files the root is, and what an elevated run does about it: the root
// belongs to its user, also when the user runs the installer through sudo or
// pkexec, and that user may plant links anywhere in it. An elevated process
// (euid 0) whose root belongs to another user does its file work with that
// user's file-system identity, so the kernel checks every open, creation,
// rename and removal as that user's own, whatever link stands on the way;
// and every program it starts from the root runs as that user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::root {

// A user as the kernel checks it, with what a program started as that user
// expects of its environment.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;
  std::string home;
};

// The owner of the root folder, or, while it does not exist yet, of the
// nearest folder above it that exists; and, when that is root, the first
// folder above it owned by someone else (that user may put a folder of their
// own in the root's place). nullopt when the root and every folder above it
// belong to root, or when none can be looked at.
std::optional<uid_t> RootOwnerUid();

// The user whose identity this process takes for its file work and gives to
// the programs it starts from the root: RootOwnerUid() when the process is
// elevated (euid 0) and that is another user than root. nullopt otherwise.
// When there is such a user but no account for it (no group to take), *why
// receives one line saying so and nullopt is answered.
std::optional<User> ForeignRootOwner(std::string* why = nullptr);

// For an elevated run whose root belongs to another user: takes that user's
// groups (setgroups, for the whole process) and file-system ids (setfsgid,
// setfsuid, for the calling thread, checked afterwards). Must run before the
// process makes any thread: threads made later inherit the ids, and none
// made before would have them. Empty when taken or when there is nothing to
// take; otherwise one line saying why the run cannot go on safely.
std::string TakeRootOwnersFileIdentity();

// Whether `path` lies inside the root: by its name, or by the file it leads
// to when it exists.
bool IsInsideRoot(const std::filesystem::path& path);

}  // namespace platform::root
