/*
 * Binds the requests of one hardware controller to the callbacks that the upload code runs, and
 * picks the chunk size that suits its connection. Each callback passes its arguments on unchanged
 * and keeps no upload state; begin opens an upload, chunk and commit name it by id, and the cancel
 * callbacks abandon it.
 */
#include "link/update_operations.hpp"

#include <memory>

#include "link/usb_client.hpp"

namespace zyl::link {

update::SoftwareUploadOperations software_upload_operations(NetworkZYL7000Controller& unit) {
  update::SoftwareUploadOperations operations;
  // The callbacks hold a reference to the controller, not a copy.
  operations.prepare = [&unit] { return unit.prepare_software_update(); };
  operations.begin = [&unit](const std::string& token, const std::string& name, std::int64_t size,
                             const std::string& sha256) { return unit.begin_software_update(token, name, size, sha256); };
  operations.chunk = [&unit](const std::string& id, std::int64_t offset, const std::string& data) {
    return unit.upload_software_update_chunk(id, offset, data);
  };
  operations.commit = [&unit](const std::string& id) { return unit.commit_software_update(id); };
  // Unlike the other callbacks, this one returns nothing to the caller.
  operations.cancel = [&unit](const std::string& id) { unit.cancel_software_update(id); };
  return operations;
}

update::FirmwareUploadOperations firmware_upload_operations(NetworkZYL7000Controller& unit) {
  update::FirmwareUploadOperations operations;
  // The raw size and hash are passed separately from those of the transferred form, with the
  // encoding that links the two.
  operations.begin = [&unit](const std::string& picker, const std::string& name, std::int64_t raw_size,
                             const std::string& raw_sha256, std::int64_t transfer_size,
                             const std::string& transfer_sha256, const std::string& encoding) {
    return unit.begin_firmware_upload(picker, name, raw_size, raw_sha256, transfer_size, transfer_sha256, encoding);
  };
  operations.chunk = [&unit](const std::string& id, std::int64_t offset, const std::string& data) {
    return unit.upload_firmware_chunk(id, offset, data);
  };
  operations.commit = [&unit](const std::string& id) { return unit.commit_firmware_upload(id); };
  operations.cancel_upload = [&unit](const std::string& id) { unit.cancel_firmware_upload(id); };
  // Takes the picker text that begin was given, whereas cancel_upload takes an upload id.
  operations.cancel_picker = [&unit](const std::string& picker) { unit.cancel_firmware_picker(picker); };
  return operations;
}

std::size_t upload_chunk_bytes(const NetworkZYL7000Controller& unit) {
  // The cast looks at the client's actual type; a client that is not a ZYLUsbClient, or none at
  // all, gets the network size.
  return std::dynamic_pointer_cast<ZYLUsbClient>(unit.client()) ? update::USB_CHUNK_BYTES
                                                                 : update::NETWORK_CHUNK_BYTES;
}

}  // namespace zyl::link
