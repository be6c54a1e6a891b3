// The launcher's access to its own environment, and the names of the
// variables that parent, child and application share.
#pragma once

#define MORVEL_ENV_PARENT "MORVEL_ONEFILE_PARENT"
#define MORVEL_ENV_START "MORVEL_ONEFILE_START"
#define MORVEL_ENV_TIME_US "MORVEL_ONEFILE_TIME_US"
#define MORVEL_ENV_RANDOM "MORVEL_ONEFILE_RANDOM"
#define MORVEL_ENV_DIRECTORY "MORVEL_ONEFILE_DIRECTORY"
// A cached build's unpack directory, as the parent chose it.
#define MORVEL_ENV_UNPACK_DIRECTORY "MORVEL_ONEFILE_UNPACK_DIRECTORY"
#define MORVEL_ENV_ORIGINAL_ARGV0 "MORVEL_ORIGINAL_ARGV0"
// Read, never written: any value keeps a slow first start from showing
// its progress.
#define MORVEL_ENV_NO_PROGRESS "MORVEL_ONEFILE_NO_PROGRESS"

// name: ASCII, at most 39 characters (a longer one ends the run at once).
// Returns a heap copy of the value that lives until the process ends, or null
// when the variable is absent, empty, or longer than an environment value buffer.
const char16_t* env_get(const char* name);
void env_set(const char* name, const char16_t* value);
void env_unset(const char* name);
