// The fixed-versus-random private number timing test of SM2 signing (see
// bench_sm2_ct.cpp), run by bench_sm --sm2_ct.
#pragma once

#include <string>

// rows: comma-separated row groups ("inverse", "mul", "sign", "openssl");
// empty for the default set. samples: measurements per class and row.
// Returns 0 when every row ran.
int RunSm2TimingTest(const std::string& rows, long samples);
