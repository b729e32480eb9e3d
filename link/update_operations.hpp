#pragma once

#include <cstddef>

#include "link/network_hardware_adapter.hpp"
#include "update/update_upload.hpp"

// The adapter's update requests bound as the upload library's operations,
// for every client that uploads (the window and the scripted tool).
namespace zyl::link {

// The adapter must outlive the operations.
update::SoftwareUploadOperations software_upload_operations(NetworkZYL7000Controller& unit);
update::FirmwareUploadOperations firmware_upload_operations(NetworkZYL7000Controller& unit);

// Bytes per upload chunk for this adapter's client: small over the USB-B
// bridge, large over the network.
std::size_t upload_chunk_bytes(const NetworkZYL7000Controller& unit);

}  // namespace zyl::link
