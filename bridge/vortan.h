/*
 * vortan.h - the boundary between shfw and the VORTAN bridge library.
 *
 * This header declares the operations and records of the bridge library
 * (libvortan.so here, libvortan.dll on Windows) exactly as shfw uses them.
 * It is plain C so that it can describe a DLL built by any compiler, and it
 * is the only place where shfw's code meets the library.
 *
 * Conventions that hold for every call:
 *   - Handles are opaque. The library hands out three kinds: the device
 *     handle from QELVORTAN_Open() and the bus port handles from I2C_Open()
 *     and SPI_Open(). All three share one C type; a null handle is never
 *     valid. A call given a handle that the library did not hand out (or has
 *     closed) fails with VORTAN_ERR_HANDLE and touches nothing.
 *   - Results are signed 32-bit values. Transfers return the number of bytes
 *     moved (greater than 0) on success and 0 or a negative code on failure.
 *     The other calls return VORTAN_OK (0) or a negative code. The codes that
 *     the library may return are listed below; a caller must treat any other
 *     negative value as a failure too.
 *   - Texts handed out by the library are NUL-terminated and stay valid until
 *     the device is closed. Device information and error texts are 16-bit
 *     units (VORTAN_WCHAR); they are never wchar_t, which is 32 bits wide on
 *     Linux. The version text is 8-bit.
 *   - Nothing is called back; every call returns at once (a transfer returns
 *     when its bytes have been moved).
 */
#ifndef SHFW_BRIDGE_VORTAN_H
#define SHFW_BRIDGE_VORTAN_H

#include <stdint.h>

/*
 * VORTAN_API marks the library's exports: on Windows the library side defines
 * VORTAN_BUILDING_LIBRARY and exports, the program imports. VORTAN_CALL is the
 * calling convention; it only changes anything on 32-bit Windows, and a build
 * against a library with another convention may predefine it.
 */
#if defined(_WIN32)
#  if defined(VORTAN_BUILDING_LIBRARY)
#    define VORTAN_API __declspec(dllexport)
#  elif defined(VORTAN_STATIC)
#    define VORTAN_API
#  else
#    define VORTAN_API __declspec(dllimport)
#  endif
#  ifndef VORTAN_CALL
#    define VORTAN_CALL __stdcall
#  endif
#else
#  if defined(VORTAN_BUILDING_LIBRARY)
#    define VORTAN_API __attribute__((visibility("default")))
#  else
#    define VORTAN_API
#  endif
#  ifndef VORTAN_CALL
#    define VORTAN_CALL
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One unit of the library's wide texts (UTF-16 code unit). */
typedef uint16_t VORTAN_WCHAR;

/* Opaque handle of an open device or of one of its bus ports. */
typedef struct vortan_object *VORTAN_HANDLE;

/* Result codes. Transfers return a byte count greater than 0 on success. */
enum {
    VORTAN_OK = 0,
    VORTAN_ERR_IO = -1,       /* the USB HID request itself failed */
    VORTAN_ERR_NACK = -6,     /* no device answered on the bus (I2C NACK) */
    VORTAN_ERR_HANDLE = -9,   /* the handle is null, unknown or closed */
    VORTAN_ERR_BUSY = -16,    /* the device is already open */
    VORTAN_ERR_INVALID = -22, /* an argument is out of range */
    VORTAN_ERR_BUS = -32,     /* bus error; the port wants a reset */
    VORTAN_ERR_TIMEOUT = -110 /* the bridge gave up waiting on the bus */
};

/*
 * Device information, filled by QELVORTAN_GetDeviceInfo(). The record is
 * 36 bytes in the 32-bit layout; the three strings lie at byte offsets 4, 8
 * and 12 there.
 */
typedef struct BridgeDeviceInfo {
    const char *path;                  /* operating-system path of the HID interface */
    const VORTAN_WCHAR *serial_number; /* serial number */
    const VORTAN_WCHAR *manufacturer;  /* manufacturer name */
    const VORTAN_WCHAR *product;       /* product name */
    uint16_t vendor_id;                /* USB vendor id */
    uint16_t product_id;               /* USB product id */
    uint16_t release_number;           /* device release, BCD */
    uint16_t reserved0;
    uint32_t interface_number; /* USB interface of the HID function */
    uint32_t reserved[2];
} BridgeDeviceInfo;

/* I2C port configuration, for I2C_Open(). */
typedef struct I2cPortConfig {
    uint32_t clock_hz; /* bus clock in hertz */
    uint32_t options;  /* library option bits, passed on unchanged */
} I2cPortConfig;

/* SPI port configuration, for SPI_Open(). */
typedef struct SpiPortConfig {
    uint32_t speed_hz; /* bus clock in hertz */
    uint32_t options;  /* library option bits (mode, word size, ...), passed on unchanged */
} SpiPortConfig;

/* One I2C transaction: write tx_size bytes, then read rx_size bytes, as one transfer. */
typedef struct I2cXferParam {
    uint16_t tx_size;    /* bytes to write; 0 for a pure read */
    uint16_t rx_size;    /* bytes to read after the write; 0 for a pure write */
    uint16_t options;    /* library option bits; 0 */
    uint16_t slave_addr; /* 7-bit slave address */
    const uint8_t *tx_buf;
    uint8_t *rx_buf;
} I2cXferParam;

/* One full-duplex SPI transfer: length bytes out of tx_buf, as many into rx_buf. */
typedef struct SpiXferParam {
    uint16_t length; /* bytes clocked out and in */
    uint8_t options; /* library option bits; 0 */
    uint8_t device;  /* chip-select line: bits 7..5 GPIO port, bits 4..0 pin */
    const uint8_t *tx_buf;
    uint8_t *rx_buf;
} SpiXferParam;

/* ---- Device ------------------------------------------------------------ */

/* Number of attached bridges with this USB vendor and product id (each given
 * in the low 16 bits). 0 when there are none. Remembers the model so that
 * the device indexes of the calls below refer to the bridges of this count. */
VORTAN_API int32_t VORTAN_CALL QELVORTAN_GetNumPorts(uint32_t vendor_id, uint32_t product_id);

/* Fills *info for the bridge at index. VORTAN_OK, or a negative code when no
 * information is available (info is then left as it was). */
VORTAN_API int32_t VORTAN_CALL QELVORTAN_GetDeviceInfo(uint32_t index, BridgeDeviceInfo *info);

/* Opens the bridge at index. The device handle, or null when it cannot be
 * opened (no such bridge, access denied, already open). */
VORTAN_API VORTAN_HANDLE VORTAN_CALL QELVORTAN_Open(uint32_t index);

/* Firmware version text of the open bridge; never null (an empty text for a
 * bad handle). */
VORTAN_API const char *VORTAN_CALL QELVORTAN_GetVersion(VORTAN_HANDLE device);

/* Text of the last failure on the device that owns handle (the device handle
 * or either port handle); never null. */
VORTAN_API const VORTAN_WCHAR *VORTAN_CALL QELVORTAN_Error(VORTAN_HANDLE handle);

/* Closes the device and its ports; every handle of it becomes invalid. */
VORTAN_API int32_t VORTAN_CALL QELVORTAN_Close(VORTAN_HANDLE device);

/* ---- I2C --------------------------------------------------------------- */

/* Opens I2C port `port` of the device with config. The port handle, or null. */
VORTAN_API VORTAN_HANDLE VORTAN_CALL I2C_Open(VORTAN_HANDLE device, const I2cPortConfig *config,
                                              uint32_t port);

/* One write-then-read transaction. tx_size + rx_size on success; 0 or a
 * negative code on failure (VORTAN_ERR_NACK, VORTAN_ERR_BUS, ...). */
VORTAN_API int32_t VORTAN_CALL I2C_FastXfer(VORTAN_HANDLE i2c_port, I2cXferParam *xfer);

/* Resets the I2C port after VORTAN_ERR_BUS. */
VORTAN_API int32_t VORTAN_CALL I2C_Reset(VORTAN_HANDLE i2c_port);

/* ---- SPI --------------------------------------------------------------- */

/* Opens SPI port `port` of the device with config. The port handle, or null. */
VORTAN_API VORTAN_HANDLE VORTAN_CALL SPI_Open(VORTAN_HANDLE device, const SpiPortConfig *config,
                                              uint32_t port);

/* One full-duplex transfer with the chip-select line named in xfer->device
 * held active for its duration. length on success; 0 or a negative code. */
VORTAN_API int32_t VORTAN_CALL SPI_Transfer(VORTAN_HANDLE spi_port, SpiXferParam *xfer);

/* Resets the SPI port after VORTAN_ERR_BUS. */
VORTAN_API int32_t VORTAN_CALL SPI_Reset(VORTAN_HANDLE spi_port);

/* ---- GPIO (device handle; port 0 is the bridge's only GPIO port) -------- */

/* Sets the electrical mode of one pin; the mode word's bits are the library's. */
VORTAN_API int32_t VORTAN_CALL GPIO_ConfigIOPin(VORTAN_HANDLE device, uint32_t port, uint32_t pin,
                                                uint32_t mode);

/* Makes pin number `pin` of the port an output. */
VORTAN_API int32_t VORTAN_CALL GPIO_SetPortOutDir(VORTAN_HANDLE device, uint32_t port,
                                                  uint32_t pin);

/* Makes pin number `pin` of the port an input. */
VORTAN_API int32_t VORTAN_CALL GPIO_SetPortInDir(VORTAN_HANDLE device, uint32_t port, uint32_t pin);

/* Drives an output pin high. */
VORTAN_API int32_t VORTAN_CALL GPIO_SetPin(VORTAN_HANDLE device, uint32_t port, uint32_t pin);

/* Drives an output pin low. */
VORTAN_API int32_t VORTAN_CALL GPIO_ClearPin(VORTAN_HANDLE device, uint32_t port, uint32_t pin);

/* Reads the levels of the port's pins into *value, bit n for pin n. VORTAN_OK,
 * or a negative code with *value left as it was. */
VORTAN_API int32_t VORTAN_CALL GPIO_ReadPort(VORTAN_HANDLE device, uint32_t port, uint32_t *value);

#ifdef __cplusplus
}
#endif

#endif /* SHFW_BRIDGE_VORTAN_H */
