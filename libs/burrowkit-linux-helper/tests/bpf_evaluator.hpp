// A small interpreter of classic seccomp BPF, enough for the instructions libseccomp emits,
// so the compiled programs can be checked call by call without a kernel.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace burrowkit::helper::testing {

struct SyscallInput {
  int nr;
  std::array<std::uint64_t, 6> args{};
  std::uint32_t arch = AUDIT_ARCH_X86_64;
};

// The action the program returns, or none when it runs off its end or uses an instruction
// this evaluator does not know (both count as a test failure).
inline std::optional<std::uint32_t> evaluate(const std::vector<sock_filter>& program,
                                             const SyscallInput& input) {
  seccomp_data data{};
  data.nr = input.nr;
  data.arch = input.arch;
  for (int i = 0; i < 6; ++i) data.args[i] = input.args[i];
  unsigned char bytes[sizeof data];
  std::memcpy(bytes, &data, sizeof data);

  std::uint32_t a = 0, x = 0;
  std::uint32_t memory[BPF_MEMWORDS] = {};
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& ins = program[pc];
    switch (ins.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (ins.k % 4 != 0 || ins.k + 4 > sizeof data) return std::nullopt;
        std::memcpy(&a, bytes + ins.k, 4);
        break;
      case BPF_LD | BPF_IMM:
        a = ins.k;
        break;
      case BPF_LDX | BPF_IMM:
        x = ins.k;
        break;
      case BPF_LD | BPF_MEM:
        a = memory[ins.k % BPF_MEMWORDS];
        break;
      case BPF_LDX | BPF_MEM:
        x = memory[ins.k % BPF_MEMWORDS];
        break;
      case BPF_ST:
        memory[ins.k % BPF_MEMWORDS] = a;
        break;
      case BPF_STX:
        memory[ins.k % BPF_MEMWORDS] = x;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= ins.k;
        break;
      case BPF_ALU | BPF_OR | BPF_K:
        a |= ins.k;
        break;
      case BPF_MISC | BPF_TAX:
        x = a;
        break;
      case BPF_MISC | BPF_TXA:
        a = x;
        break;
      case BPF_JMP | BPF_JA:
        pc += ins.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += (a == ins.k) ? ins.jt : ins.jf;
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        pc += (a > ins.k) ? ins.jt : ins.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += (a >= ins.k) ? ins.jt : ins.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & ins.k) ? ins.jt : ins.jf;
        break;
      case BPF_RET | BPF_K:
        return ins.k;
      case BPF_RET | BPF_A:
        return a;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace burrowkit::helper::testing
