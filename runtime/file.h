#pragma once
// Guest file system over the mount table.

void runtime_file_configure(const char* application_folder, const char* user_folder);
// 0, or -1 when the table is full or the host path is too long.
int runtime_file_mount(const char* guest_prefix, const char* host_folder);
