// What the serial device hands the Windows communications functions, read
// back call by call: the name and mode it opens, the order of the modem
// line changes, every byte of the device control block it writes back, the
// time-outs, the NUL byte, and the reads and writes after. A stand-in line
// answers the calls, so each block starts from a pattern of our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "devices/serial_device.h"
#include "win32_call_record.h"

namespace kelmor::test {
namespace {

const HANDLE kLine = reinterpret_cast<HANDLE>(0x5EA1);
const uint32_t kLineWord = 0x5EA1;
const uint32_t kNoLine = 0xFFFFFFFF;

// What the stand-in line reads as its settings: a pattern, with each field
// the device must set at a value other than the one it must get.
DCB LineAsRead() {
    // Filling every byte with 0xA5 first means any field the device leaves alone keeps a pattern
    // it could not have written. DCBlength is then put back, and each set field is given a value
    // other than the one the device must write.
    DCB line;
    std::memset(&line, 0xA5, sizeof line);
    line.DCBlength = sizeof line;
    line.fBinary = 0;
    line.fParity = 0;
    line.fOutxCtsFlow = 1;
    line.fOutxDsrFlow = 1;
    line.fDtrControl = DTR_CONTROL_HANDSHAKE;
    line.fDsrSensitivity = 1;
    line.fTXContinueOnXoff = 0;
    line.fOutX = 0;
    line.fInX = 0;
    line.fErrorChar = 1;
    line.fNull = 1;
    line.fRtsControl = RTS_CONTROL_TOGGLE;
    line.fAbortOnError = 1;
    line.ByteSize = 7;
    line.Parity = EVENPARITY;
    line.StopBits = TWOSTOPBITS;
    line.XonChar = 0x21;
    line.XoffChar = 0x23;
    return line;
}

// Five distinct values, so a timeout copied into the wrong field, or overwritten, shows up in the
// write-back test.
const COMMTIMEOUTS kTimeoutsAsRead = {0x01010101, 0x02020202, 0x03030303, 0x0BADF00D, 0x0DEC0DE5};

// The stand-in line; a handle other than kLine is not one.
bool IsLine(HANDLE handle) {
    if (handle == kLine) {
        return true;
    }
    // Sets the last error a real call on a bad handle would leave, so the device meets the failure
    // as it would from Windows.
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

enum class ReadAnswer { OneByte, Nothing, FailureClaimingOne };
// Global because the WINAPI functions cannot capture state. SetUp resets it, since tests change
// it.
ReadAnswer readAnswer = ReadAnswer::OneByte;

HANDLE WINAPI OpenLine(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) { return kLine; }
BOOL WINAPI ReadSettings(HANDLE handle, LPDCB line) {
    if (!IsLine(handle)) {
        return FALSE;
    }
    *line = LineAsRead();
    return TRUE;
}
BOOL WINAPI ReadTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    if (!IsLine(handle)) {
        return FALSE;
    }
    *timeouts = kTimeoutsAsRead;
    return TRUE;
}
BOOL WINAPI TakeSettings(HANDLE handle, LPDCB) { return IsLine(handle); }
BOOL WINAPI TakeTimeouts(HANDLE handle, LPCOMMTIMEOUTS) { return IsLine(handle); }
BOOL WINAPI ChangeModemLine(HANDLE handle, DWORD) { return IsLine(handle); }
// Reports a framing error. The read tests check only that this call comes first, not what the
// device does with the error.
BOOL WINAPI ClearErrors(HANDLE handle, LPDWORD errors, LPCOMSTAT) {
    if (!IsLine(handle)) {
        return FALSE;
    }
    *errors = CE_FRAME;
    return TRUE;
}
// The count is zeroed before the handle check, so a read on a handle other than kLine still
// reports zero bytes.
BOOL WINAPI ReadLine(HANDLE handle, LPVOID buffer, DWORD, LPDWORD got, LPOVERLAPPED) {
    *got = 0;
    if (!IsLine(handle)) {
        return FALSE;
    }
    switch (readAnswer) {
        case ReadAnswer::OneByte:
            *static_cast<char*>(buffer) = 'x';
            *got = 1;
            return TRUE;
        case ReadAnswer::Nothing: return TRUE;
        case ReadAnswer::FailureClaimingOne:
            *got = 1;
            SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
    }
    // Reached only for a value outside the enum.
    return FALSE;
}
// Reports success only when all bytes are taken. A handle other than kLine counts as zero bytes
// written.
BOOL WINAPI WriteLine(HANDLE handle, LPCVOID, DWORD size, LPDWORD written, LPOVERLAPPED) {
    *written = IsLine(handle) ? size : 0;
    return *written == size;
}
BOOL WINAPI CloseLine(HANDLE handle) { return IsLine(handle); }

// Rebuilds a struct from the bytes the record kept for a call. A size mismatch is a non-fatal
// failure, and the copy stops at the smaller size, so the remaining bytes stay zero.
template <typename T>
T Block(const Win32Call& call) {
    T block{};
    EXPECT_EQ(call.data.size(), sizeof block) << call.ToString();
    std::memcpy(&block, call.data.data(), std::min(call.data.size(), sizeof block));
    return block;
}

class SerialCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        readAnswer = ReadAnswer::OneByte;
        record_.behind.createFileA = &OpenLine;
        record_.behind.getCommState = &ReadSettings;
        record_.behind.setCommState = &TakeSettings;
        record_.behind.getCommTimeouts = &ReadTimeouts;
        record_.behind.setCommTimeouts = &TakeTimeouts;
        record_.behind.escapeCommFunction = &ChangeModemLine;
        record_.behind.clearCommError = &ClearErrors;
        record_.behind.readFile = &ReadLine;
        record_.behind.writeFile = &WriteLine;
        record_.behind.closeHandle = &CloseLine;
    }

    // Start on a line that opens, then a clean record.
    void StartOnLine(SerialDevice& device) {
        // Start(2) opens COM2:. Clearing the record afterwards leaves only the calls the test
        // itself causes.
        device.Start(2);
        ASSERT_EQ(device.handle, kLine);
        record_.Clear();
    }

    Win32CallRecord record_;
};

TEST_F(SerialCallsTest, StartOpensSetsUpTheLineThenSendsOneNul) {
    SerialDevice device;
    device.Start(2);
    EXPECT_EQ(device.handle, kLine);
    ExpectCalls(record_.Calls(), {
        {"CreateFileA", {0xC0000000, 0, 0, OPEN_EXISTING, 0, 0}, "COM2:"},
        {"EscapeCommFunction", {kLineWord, CLRDTR}},
        {"EscapeCommFunction", {kLineWord, CLRRTS}},
        {"GetCommState", {kLineWord}},
        {"SetCommState", {kLineWord}},
        {"EscapeCommFunction", {kLineWord, SETDTR}},
        {"EscapeCommFunction", {kLineWord, SETRTS}},
        {"GetCommTimeouts", {kLineWord}},
        {"SetCommTimeouts", {kLineWord}},
        {"WriteFile", {kLineWord, 1, 0}, std::string(1, '\0')},
    });
    // The expected calls compare raw argument words, so these constants must have exactly these
    // values; 0xC0000000 is GENERIC_READ | GENERIC_WRITE.
    static_assert(CLRDTR == 6 && CLRRTS == 4 && SETDTR == 5 && SETRTS == 3 && OPEN_EXISTING == 3);
}

// Numbers 1 to 4 each open "COMn:" once, and every device keeps its number and a baud rate of
// 9600.
TEST_F(SerialCallsTest, EachNumberOpensItsOwnLine) {
    for (int number = 1; number <= 4; ++number) {
        record_.Clear();
        SerialDevice device;
        device.Start(number);
        const auto opens = record_.CallsOf("CreateFileA");
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].data, "COM" + std::to_string(number) + ":");
        EXPECT_EQ(device.comNumber, number);
        EXPECT_EQ(device.baudRate, 9600u);
    }
}

TEST_F(SerialCallsTest, TheBlockIsReadWithItsLengthSet) {
    SerialDevice device;
    device.Start(2);
    const auto reads = record_.CallsOf("GetCommState");
    ASSERT_EQ(reads.size(), 1u);
    // 28 is sizeof(DCB). The check shows the block passed to GetCommState carries its own length.
    EXPECT_EQ(Block<DCB>(reads[0]).DCBlength, 28u);
}

// The nineteen fields the device sets, with the values they must get.
struct DcbField {
    // Used only in failure messages.
    const char* name;
    // A getter rather than a member pointer, since bit fields cannot be pointed to. Every field is
    // widened to uint32_t so one comparison serves them all.
    uint32_t (*value)(const DCB&);
    uint32_t wanted;
};

// Casting XonChar and XoffChar through uint8_t keeps the 0xA5 pattern from turning negative where
// char is signed.
const DcbField kSetFields[] = {
    {"BaudRate", [](const DCB& d) -> uint32_t { return d.BaudRate; }, 9600},
    {"fBinary", [](const DCB& d) -> uint32_t { return d.fBinary; }, 1},
    {"fParity", [](const DCB& d) -> uint32_t { return d.fParity; }, 1},
    {"fOutxCtsFlow", [](const DCB& d) -> uint32_t { return d.fOutxCtsFlow; }, 0},
    {"fOutxDsrFlow", [](const DCB& d) -> uint32_t { return d.fOutxDsrFlow; }, 0},
    {"fDtrControl", [](const DCB& d) -> uint32_t { return d.fDtrControl; }, DTR_CONTROL_ENABLE},
    {"fDsrSensitivity", [](const DCB& d) -> uint32_t { return d.fDsrSensitivity; }, 0},
    {"fTXContinueOnXoff", [](const DCB& d) -> uint32_t { return d.fTXContinueOnXoff; }, 1},
    {"fOutX", [](const DCB& d) -> uint32_t { return d.fOutX; }, 1},
    {"fInX", [](const DCB& d) -> uint32_t { return d.fInX; }, 1},
    {"fErrorChar", [](const DCB& d) -> uint32_t { return d.fErrorChar; }, 0},
    {"fNull", [](const DCB& d) -> uint32_t { return d.fNull; }, 0},
    {"fRtsControl", [](const DCB& d) -> uint32_t { return d.fRtsControl; }, RTS_CONTROL_ENABLE},
    {"fAbortOnError", [](const DCB& d) -> uint32_t { return d.fAbortOnError; }, 0},
    {"ByteSize", [](const DCB& d) -> uint32_t { return d.ByteSize; }, 8},
    {"Parity", [](const DCB& d) -> uint32_t { return d.Parity; }, NOPARITY},
    {"StopBits", [](const DCB& d) -> uint32_t { return d.StopBits; }, ONESTOPBIT},
    {"XonChar", [](const DCB& d) -> uint32_t { return static_cast<uint8_t>(d.XonChar); }, 0x11},
    {"XoffChar", [](const DCB& d) -> uint32_t { return static_cast<uint8_t>(d.XoffChar); }, 0x13},
};

// The line as read with the nineteen fields at their values.
DCB WantedLine() {
    // Must list the same nineteen values as kSetFields. The byte comparison below depends on this
    // block differing from the one the device writes only where the device is allowed to differ.
    DCB line = LineAsRead();
    line.BaudRate = 9600;
    line.fBinary = 1;
    line.fParity = 1;
    line.fOutxCtsFlow = 0;
    line.fOutxDsrFlow = 0;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fDsrSensitivity = 0;
    line.fTXContinueOnXoff = 1;
    line.fOutX = 1;
    line.fInX = 1;
    line.fErrorChar = 0;
    line.fNull = 0;
    line.fRtsControl = RTS_CONTROL_ENABLE;
    line.fAbortOnError = 0;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.XonChar = 0x11;
    line.XoffChar = 0x13;
    return line;
}

TEST_F(SerialCallsTest, TheBlockWrittenBackDiffersInTheNineteenFieldsOnly) {
    SerialDevice device;
    device.Start(2);
    const auto writes = record_.CallsOf("SetCommState");
    ASSERT_EQ(writes.size(), 1u);
    const DCB written = Block<DCB>(writes[0]);
    const DCB read = LineAsRead();
    for (const DcbField& field : kSetFields) {
        // If the pattern already held the wanted value, a device that never set the field would
        // still pass, so this check guards the test itself.
        EXPECT_NE(field.value(read), field.wanted) << field.name << ": the pattern must start elsewhere";
        EXPECT_EQ(field.value(written), field.wanted) << field.name;
    }
    // Every other bit and byte as read: XonLim, XoffLim, ErrorChar, EofChar,
    // EvtChar, the reserved words and the flag bits above fAbortOnError.
    const DCB wanted = WantedLine();
    // A byte-by-byte comparison against WantedLine catches a change anywhere else in the block. It
    // works because both blocks start from the same 0xA5 fill.
    const auto* got = reinterpret_cast<const uint8_t*>(&written);
    const auto* want = reinterpret_cast<const uint8_t*>(&wanted);
    for (size_t offset = 0; offset < sizeof(DCB); ++offset) {
        EXPECT_EQ(got[offset], want[offset]) << "byte " << offset << " of the block";
    }
    // The same untouched fields named one by one, so a failure says which field moved.
    EXPECT_EQ(written.XonLim, read.XonLim);
    EXPECT_EQ(written.XoffLim, read.XoffLim);
    EXPECT_EQ(written.ErrorChar, read.ErrorChar);
    EXPECT_EQ(written.EofChar, read.EofChar);
    EXPECT_EQ(written.EvtChar, read.EvtChar);
    EXPECT_EQ(written.wReserved, read.wReserved);
    EXPECT_EQ(written.wReserved1, read.wReserved1);
    EXPECT_EQ(written.fDummy2, read.fDummy2);
}

TEST_F(SerialCallsTest, ReadsReturnAtOnceAndWritesKeepTheirTimeouts) {
    SerialDevice device;
    device.Start(2);
    const auto writes = record_.CallsOf("SetCommTimeouts");
    ASSERT_EQ(writes.size(), 1u);
    const COMMTIMEOUTS written = Block<COMMTIMEOUTS>(writes[0]);
    // MAXDWORD as the interval with both read totals at zero is the Win32 setting that makes
    // ReadFile return at once with whatever is already buffered.
    EXPECT_EQ(written.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(written.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(written.ReadTotalTimeoutConstant, 0u);
    // The write timeouts must come back exactly as read.
    EXPECT_EQ(written.WriteTotalTimeoutMultiplier, kTimeoutsAsRead.WriteTotalTimeoutMultiplier);
    EXPECT_EQ(written.WriteTotalTimeoutConstant, kTimeoutsAsRead.WriteTotalTimeoutConstant);
}

TEST_F(SerialCallsTest, AReadClearsTheErrorsThenTakesOneByte) {
    SerialDevice device;
    StartOnLine(device);
    struct Case {
        ReadAnswer answer;
        uint16_t count;
    };
    for (const Case& c : {Case{ReadAnswer::OneByte, 1}, Case{ReadAnswer::Nothing, 0},
                          Case{ReadAnswer::FailureClaimingOne, 0}}) {
        record_.Clear();
        readAnswer = c.answer;
        uint8_t buffer[4] = {};
        // 77 is not a possible result, so a count the device never writes shows up as a failure.
        uint16_t count = 77;
        device.Read(buffer, &count);
        EXPECT_EQ(count, c.count) << "answer " << static_cast<int>(c.answer);
        // Errors are cleared before every read, and each read asks for one byte only.
        ExpectCalls(record_.Calls(), {{"ClearCommError", {kLineWord}}, {"ReadFile", {kLineWord, 1, 0}}});
    }
}

TEST_F(SerialCallsTest, AWriteHandsOverItsWholeLengthInOneCall) {
    SerialDevice device;
    StartOnLine(device);
    // 65535 is the largest uint16_t length. Even a zero-length write must reach WriteFile as a
    // single call.
    for (const uint16_t length : {uint16_t{0}, uint16_t{3}, uint16_t{65535}}) {
        record_.Clear();
        std::string data(length, '\0');
        for (size_t i = 0; i < data.size(); ++i) {
            // i * 7 wraps in char, giving bytes that change from one position to the next, so a
            // shifted or partial copy no longer matches.
            data[i] = static_cast<char>(i * 7);
        }
        device.Write(reinterpret_cast<const uint8_t*>(data.data()), length);
        ExpectCalls(record_.Calls(), {{"WriteFile", {kLineWord, length, 0}}});
        EXPECT_EQ(record_.Calls().at(0).data, data) << "length " << length;
    }
}

TEST_F(SerialCallsTest, DismountClosesTheLineOnce) {
    SerialDevice device;
    StartOnLine(device);
    device.Dismount();
    ExpectCalls(record_.Calls(), {{"CloseHandle", {kLineWord}}});
    // The device still holds kLine after dismount, so a second Dismount would close the same
    // handle again.
    EXPECT_EQ(device.handle, kLine);
}

TEST_F(SerialCallsTest, ALineThatDoesNotOpenGetsOnlyTheCallsThatNeedNoLine) {
    record_.Fail("CreateFileA", 0, ERROR_FILE_NOT_FOUND);
    SerialDevice device;
    // With the open failing, the device keeps INVALID_HANDLE_VALUE and its number.
    device.Start(4);
    ExpectCalls(record_.Calls(), {{"CreateFileA", {0xC0000000, 0, 0, OPEN_EXISTING, 0, 0}, "COM4:"}});
    EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(device.comNumber, 4);

    record_.Clear();
    const uint8_t data[] = {'a', 'b'};
    device.Write(data, sizeof data);
    ExpectCalls(record_.Calls(), {});

    uint8_t buffer[1] = {};
    uint16_t count = 77;
    device.Read(buffer, &count);
    EXPECT_EQ(count, 0);
    ExpectCalls(record_.Calls(), {{"ClearCommError", {kNoLine}}, {"ReadFile", {kNoLine, 1, 0}}});

    record_.Clear();
    device.Dismount();
    ExpectCalls(record_.Calls(), {{"CloseHandle", {kNoLine}}});
}

}  // namespace
}  // namespace kelmor::test
