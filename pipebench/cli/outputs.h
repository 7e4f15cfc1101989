#pragma once

#include "cli/options.h"
#include "views/forms.h"

#include <string>
#include <vector>

// Where the views go: standard output in the chosen form, each file view to
// its file, and the progress on standard error.

// Write all of text to standard output: "" or "write error: ...".
std::string write_out(const std::string& text);

// How long an output that is a FIFO waits for its reader.
inline constexpr double FIFO_WAIT_S = 10;

// Write text to the output named path: "" or what failed. A regular file, or
// a link, is replaced whole or not at all (a link is never followed); a FIFO is
// written once a reader comes, within fifo_wait_s; a character device in
// place; /dev/stdout, /dev/stderr and /dev/fd/N are the descriptors they name.
// Nothing under /dev or /proc is replaced.
std::string write_file(const std::string& path, const std::string& text, double fifo_wait_s = FIFO_WAIT_S);

// Whether dir is under /dev (but for /dev/shm) or /proc, through any links.
bool in_device_tree(const std::string& dir);

// The views asked for of what source renders: the files first, then the form
// on standard output. What failed, each named.
// The columns the table on fd may fill: COLUMNS if set, else a terminal's
// width, never under MIN_COLUMNS; into a pipe or a file, PIPE_COLUMNS.
inline constexpr std::size_t PIPE_COLUMNS = 100;
inline constexpr std::size_t MIN_COLUMNS = 40;
std::size_t text_columns(int fd);

std::vector<std::string> write_views(const options& opt, const view_source& source);

// A document's views written with signals caught, so that one arriving lets
// them all be put in place first: 128 + the signal if one came, 1 if a view
// could not be written (each said), else 0.
int write_views_whole(const options& opt, const view_source& source);

// An output that is also an input or another output, found before anything
// runs: it would destroy what it reads, or keep only the last write. "" or
// the usage error.
std::string outputs_clash(const options& opt);

// The outputs whose directory cannot take them, each named: checked before a
// run, so that its rounds are not lost at the end.
std::vector<std::string> unwritable_outputs(const options& opt);
