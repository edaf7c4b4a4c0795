// Whole-or-nothing replacement of a file: a reader sees the old content or
// the new, never a part, and no other file is ever left beside it.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "platform/signals_held.h"

// The calls that can fail after the file is created; tests put failing ones
// in their place. A null pointer means the system's own.
using WriteCall = ssize_t (*)(int fd, const void* buffer, std::size_t size);
using FsyncCall = int (*)(int fd);
using CloseCall = int (*)(int fd);

struct FileCalls {
    WriteCall write = nullptr;
    FsyncCall fsync = nullptr;
    CloseCall close = nullptr;
    // false takes the way of a file system without unnamed files.
    bool unnamed_file = true;
};

// Writes content to an unnamed file in the folder of path, makes it durable,
// then, with every signal that can be held held, names it and renames it over
// path (a symbolic link at path is replaced, not followed). A signal that ends
// the process at any point leaves path old or new and no other file. Where
// the file system has no unnamed files, a temporary file is created
// exclusively beside path instead, with every signal that can be held held
// while it exists (SIGKILL cannot be, and would leave it).
// On any failure leaves path as it was and nothing beside it, and returns
// "Error: <path>: <what failed>: <the system's reason>"; otherwise "".
std::string replace_file(const std::string& path, const std::string& content,
                         const FileCalls& calls = {});

std::string replace_file(const std::string& path, const std::string& content,
                         WriteCall write_call);

