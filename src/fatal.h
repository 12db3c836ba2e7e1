// One exception type for every condition that must stop a whole batch.
//
// A sample runs inside a worker thread, where the host's error call (which
// longjmps) is not safe. The sample therefore throws ZarnFatal with the exact
// text that the host must show; the entry point catches it in the worker,
// lets every destructor run, and raises the text on the host's own thread.
#ifndef ZARN_FATAL_H
#define ZARN_FATAL_H

#include <stdexcept>
#include <string>

struct ZarnFatal : std::runtime_error {
    explicit ZarnFatal(const std::string& message) : std::runtime_error(message) {}
};

// Thrown inside a sample when the batch has been cancelled (another worker
// failed, or the user interrupted); it carries nothing, the cause is recorded
// by whoever cancelled.
struct SampleCancelled {};

// Fixed texts shown to the user.
#define ZARN_MSG_NO_MESH "Mesh File does not exist\n"
#define ZARN_MSG_MAXFACETS "MAXFACETS is too low! Increase its value!\n"
#define ZARN_MSG_SAMPLE_ALLOC \
    "cannot allocate the working memory of a sample (mesh too large?)\n"
#define ZARN_MSG_INTERRUPTED "computation interrupted by the user\n"

#endif
