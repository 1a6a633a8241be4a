#pragma once
// SSH key material: generation, import and fingerprints.
namespace ssh {}
