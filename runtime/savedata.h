#pragma once
// Save data.

// The save-data title from param.sfo (INSTALL_DIR_SAVEDATA or TITLE_ID).
void runtime_savedata_configure(const char* title);
