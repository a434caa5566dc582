// The C operations of bridge/vortan.h: each one runs on the installed
// simulator under its lock (see simulator.cpp).
#include "bridge/vortan.h"
#include "sim/simulator.h"

using vortan_sim::GpioOp;
using vortan_sim::HandleKind;
using vortan_sim::Simulator;
using vortan_sim::detail::with_simulator;

extern "C" {

// The arguments can be captured by reference because with_simulator runs the lambda before it
// returns: the lambda's result is what this call gives back. The other entry points here rely on
// the same thing.
VORTAN_API int32_t VORTAN_CALL QELVORTAN_GetNumPorts(uint32_t vendor_id, uint32_t product_id) {
    return with_simulator([&](Simulator &s) { return s.get_num_ports(vendor_id, product_id); });
}

VORTAN_API int32_t VORTAN_CALL QELVORTAN_GetDeviceInfo(uint32_t index, BridgeDeviceInfo *info) {
    return with_simulator([&](Simulator &s) { return s.get_device_info(index, info); });
}

// The handle given back is the device argument of the version, close, port-open and GPIO calls
// below.
VORTAN_API VORTAN_HANDLE VORTAN_CALL QELVORTAN_Open(uint32_t index) {
    return with_simulator([&](Simulator &s) { return s.open(index); });
}

// The caller reads the text after with_simulator has returned, when the lock no longer covers it,
// so the storage behind the pointer has to outlive this call. The same goes for the text of
// QELVORTAN_Error.
VORTAN_API const char *VORTAN_CALL QELVORTAN_GetVersion(VORTAN_HANDLE device) {
    return with_simulator([&](Simulator &s) { return s.get_version(device); });
}

VORTAN_API const VORTAN_WCHAR *VORTAN_CALL QELVORTAN_Error(VORTAN_HANDLE handle) {
    return with_simulator([&](Simulator &s) { return s.error(handle); });
}

VORTAN_API int32_t VORTAN_CALL QELVORTAN_Close(VORTAN_HANDLE device) {
    return with_simulator([&](Simulator &s) { return s.close(device); });
}

// Takes the device handle and gives back a separate port handle. I2C_FastXfer and I2C_Reset work
// on that one, while the GPIO calls go on taking the device handle.
VORTAN_API VORTAN_HANDLE VORTAN_CALL I2C_Open(VORTAN_HANDLE device, const I2cPortConfig *config,
                                              uint32_t port) {
    return with_simulator([&](Simulator &s) { return s.i2c_open(device, config, port); });
}

VORTAN_API int32_t VORTAN_CALL I2C_FastXfer(VORTAN_HANDLE i2c_port, I2cXferParam *xfer) {
    return with_simulator([&](Simulator &s) { return s.i2c_transfer(i2c_port, xfer); });
}

// I2C and SPI share port_reset, and the HandleKind says which sort of port this entry point is
// for. Keep the pairs matched: i2c here, spi in SPI_Reset.
VORTAN_API int32_t VORTAN_CALL I2C_Reset(VORTAN_HANDLE i2c_port) {
    return with_simulator([&](Simulator &s) { return s.port_reset(i2c_port, HandleKind::i2c); });
}

VORTAN_API VORTAN_HANDLE VORTAN_CALL SPI_Open(VORTAN_HANDLE device, const SpiPortConfig *config,
                                              uint32_t port) {
    return with_simulator([&](Simulator &s) { return s.spi_open(device, config, port); });
}

VORTAN_API int32_t VORTAN_CALL SPI_Transfer(VORTAN_HANDLE spi_port, SpiXferParam *xfer) {
    return with_simulator([&](Simulator &s) { return s.spi_transfer(spi_port, xfer); });
}

VORTAN_API int32_t VORTAN_CALL SPI_Reset(VORTAN_HANDLE spi_port) {
    return with_simulator([&](Simulator &s) { return s.port_reset(spi_port, HandleKind::spi); });
}

// Five GPIO entry points share Simulator::gpio and differ by their GpioOp. Only this one has a
// mode to hand on; the other four pass 0 in its place.
VORTAN_API int32_t VORTAN_CALL GPIO_ConfigIOPin(VORTAN_HANDLE device, uint32_t port, uint32_t pin,
                                                uint32_t mode) {
    return with_simulator(
        [&](Simulator &s) { return s.gpio(GpioOp::config, device, port, pin, mode); });
}

VORTAN_API int32_t VORTAN_CALL GPIO_SetPortOutDir(VORTAN_HANDLE device, uint32_t port,
                                                  uint32_t pin) {
    return with_simulator(
        [&](Simulator &s) { return s.gpio(GpioOp::out_dir, device, port, pin, 0); });
}

VORTAN_API int32_t VORTAN_CALL GPIO_SetPortInDir(VORTAN_HANDLE device, uint32_t port,
                                                 uint32_t pin) {
    return with_simulator(
        [&](Simulator &s) { return s.gpio(GpioOp::in_dir, device, port, pin, 0); });
}

VORTAN_API int32_t VORTAN_CALL GPIO_SetPin(VORTAN_HANDLE device, uint32_t port, uint32_t pin) {
    return with_simulator([&](Simulator &s) { return s.gpio(GpioOp::set, device, port, pin, 0); });
}

VORTAN_API int32_t VORTAN_CALL GPIO_ClearPin(VORTAN_HANDLE device, uint32_t port, uint32_t pin) {
    return with_simulator(
        [&](Simulator &s) { return s.gpio(GpioOp::clear, device, port, pin, 0); });
}

// Works on a whole port, so it takes no pin and has its own simulator method, which gets the
// caller's pointer for the result. The stats count it under port_reads, not gpio_calls.
VORTAN_API int32_t VORTAN_CALL GPIO_ReadPort(VORTAN_HANDLE device, uint32_t port, uint32_t *value) {
    return with_simulator([&](Simulator &s) { return s.gpio_read(device, port, value); });
}

} // extern "C"
