// Opening a mesh file and converting its numbers, the same on every host.
//
// A mesh is read from a regular file only: a FIFO, a terminal, a socket or
// a device such as /dev/zero has no end a reader can wait for (or none at
// all), so it is refused before a byte is read. Numbers are converted as
// the C locale converts them, whatever LC_NUMERIC the host has set: mesh
// files always write a decimal point.
#ifndef ZARN_MESH_IO_H
#define ZARN_MESH_IO_H

#include <cstdio>

// The file at `path` opened for reading, or nullptr when it does not exist,
// cannot be opened or is a directory. Throws ZarnFatal naming the file when
// it exists but is not a regular file.
std::FILE* open_mesh_file(const char* path);

// As open_mesh_file, but a descriptor (-1 where open_mesh_file gives
// nullptr), for readers that do not use stdio.
int open_mesh_descriptor(const char* path);

// What strtod gives for the C string `s` under the C locale (the rounding
// mode is the calling thread's own); *end as strtod sets it.
double strtod_c_locale(const char* s, char** end);

// What `path` names, for messages: 0 a regular file, 1 a directory, 2 a
// FIFO, 3 a character device, 4 a block device, 5 a socket, 6 something
// else; -1 when stat fails, with errno in *err.
int mesh_path_kind(const char* path, int* err);

#endif
