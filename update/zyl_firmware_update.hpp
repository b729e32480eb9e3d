#pragma once

// The firmware module: image validation, the upload store and the bootloader
// flasher, with their constants and error family.
#include "update/firmware_errors.hpp"
#include "update/firmware_updater.hpp"
#include "update/firmware_upload_store.hpp"
#include "update/intel_hex.hpp"
