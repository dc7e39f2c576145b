/*
 * Pushes an ExceptionFrame's Record onto the thread's structured exception chain at FS:[0] on
 * construction and pops it on destruction. Each exception the system dispatches to that record
 * goes through Dispatch to the frame's handler. Dispatch finds the record from the frame address
 * the system passes, because Record starts with the next and routine fields the system walks.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "exception_frame.h"

namespace kelmor::test {
namespace {

EXCEPTION_DISPOSITION NTAPI Dispatch(EXCEPTION_RECORD* exception, void* frame, CONTEXT*, void*) {
    const auto* record = static_cast<ExceptionFrame::Record*>(frame);
    // Either unwind flag marks an unwind pass; there continuing execution is not an option, so a
    // ContinueExecution answer becomes continue search.
    const bool unwinding = (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0;
    const auto answer = record->handler(exception->ExceptionCode, unwinding);
    return answer == ExceptionFrame::Answer::ContinueExecution && !unwinding ? ExceptionContinueExecution
                                                                            : ExceptionContinueSearch;
}

ExceptionFrame::Record* ChainHead() {
    ExceptionFrame::Record* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head) : : "memory");
    return head;
}

void SetChainHead(ExceptionFrame::Record* head) { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

}  // namespace

// The old head is read before the new one is set, so the chain stays linked through this record.
ExceptionFrame::ExceptionFrame(Handler handler) : record_{ChainHead(), reinterpret_cast<void*>(&Dispatch), handler} {
    SetChainHead(&record_);
}

const void* ExceptionChainHead() { return ChainHead(); }

// An unwind through this frame has already taken it off the chain.
ExceptionFrame::~ExceptionFrame() {
    // When another record is innermost, the chain is left as it is.
    if (ChainHead() == &record_) {
        SetChainHead(record_.next);
    }
}

}  // namespace kelmor::test
