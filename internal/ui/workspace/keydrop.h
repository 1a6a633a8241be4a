// Key files dropped on the keys page or picked in its file dialog: each file
// is checked, parsed and stored as a managed SSH key in one background batch;
// a passphrase-protected key is handed to the key dialog.
#pragma once

#include <string>
#include <vector>

namespace workspace {

class Controller;

// Starts one import batch (UI thread). Ignored for no paths or while a batch
// runs; refused while the vault is locked.
void HandleDroppedKeyFiles(Controller& c, const std::vector<std::string>& paths);

// The name a key file is imported under: the file name without its
// extension, or the whole name when that leaves nothing.
std::string keyNameFromFile(const std::string& fileName);

}  // namespace workspace
