/*
 * Builds the shared Device in place, so its closing destructor runs once however many copies
 * exist.
 */
#include "vigem/bus_handle.h"

namespace corvel {

void close_bus_handle(BusIo& io, BusIoHandle device) { io.close_handle(device); }

BusHandle::BusHandle(BusIo& io, BusIoHandle device)
    : device_(std::make_shared<const Device>(io, device)) {}

}  // namespace corvel
