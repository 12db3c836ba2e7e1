// Replays fuzz inputs through the fuzz target without libFuzzer or
// sanitizers, with the library's release flags, and times each one: for
// telling a slow input from a slow sanitized build.
//   g++ -std=c++17 -O2 -ffp-contract=off -fopenmp -Isrc -Ifuzz -Itests/cpp \
//     fuzz/replay_main.cpp fuzz/fuzz_mesh.cpp tests/cpp/host_stub.cpp \
//     $(ls src/*.cpp | grep -v -e host_r -e init -e r_api) -o replay
//   ZARN_FUZZ_AREA=1 ./replay FILE...   (the switches of fuzz_mesh.cpp apply)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size);

int main(int argc, char** argv) {
    for (int a = 1; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        const auto t0 = std::chrono::steady_clock::now();
        LLVMFuzzerTestOneInput((const std::uint8_t*)bytes.data(), bytes.size());
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%8.3f s  %s\n", s, argv[a]);
    }
    return 0;
}
