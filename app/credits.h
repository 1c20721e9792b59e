// An amount of credits, from the caller's keys to the ledger, MODUSER.DAT and the journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Credits as the board keeps them: 32 bits, signed in the ledger, the journal and MODUSER.DAT,
// unsigned where the host counts a user's credits (the balance in the drop file, the dialogue's
// amount). The host's arithmetic wraps at 32 bits; the ledger's record must not (a recipient's
// credits would turn negative), so a sum is only taken where it fits.
//
// It converts to and from int32_t freely: the files' fields are exactly these 32 bits, and a
// record read as a number is the number the sysop sees. What the design makes of the bits (the
// unsigned comparison, the wrapping negation, the shown forms, the file texts) is only here.
class Credits {
  public:
    constexpr Credits() = default;
    constexpr Credits(int32_t value) : value_(value) {}
    constexpr operator int32_t() const { return value_; }

    // What the caller typed, converted as the standard string-to-long conversion with a 32-bit
    // long: white space, a sign, digits up to the first other byte; saturates; 0 without digits.
    static Credits typed(const char* text);

    // The change for the host that takes these credits from the caller, wrapping as the host's
    // arithmetic does (the negation of the most negative amount is itself).
    constexpr Credits negated() const { return Credits((int32_t)(0u - (uint32_t)value_)); }
    // Larger than the balance, both taken as the host's unsigned count.
    constexpr bool exceeds(Credits balance) const {
        return (uint32_t)value_ > (uint32_t)balance.value_;
    }
    // this + more into *sum; false, *sum untouched, when the signed 32 bits cannot hold it.
    constexpr bool plus(Credits more, Credits* sum) const {
        int64_t s = (int64_t)value_ + more.value_;
        if (s > INT32_MAX || s < INT32_MIN) return false;
        *sum = Credits((int32_t)s);
        return true;
    }

    // For "%ld": the ledger's and the journal's signed form.
    constexpr long as_signed() const { return value_; }
    // For "%lu": the host's unsigned count, as the dialogue and the recipient's notice show it.
    constexpr unsigned long as_unsigned() const { return (uint32_t)value_; }
    // MODUSER.DAT's text: "%ld", a minus sign when negative, no plus sign, no line end. Returns
    // its length, or 0 when it does not fit.
    size_t text(char* out, size_t size) const {
        int n = snprintf(out, size, "%ld", as_signed());
        return n > 0 && (size_t)n < size ? (size_t)n : 0;
    }

    // The four bytes of the files' field, little-endian two's complement.
    void put(uint8_t at[4]) const {
        uint32_t u = (uint32_t)value_;
        for (int i = 0; i < 4; i++)
            at[i] = (uint8_t)(u >> (8 * i));
    }
    static Credits get(const uint8_t at[4]) {
        uint32_t u =
            (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
        return Credits((int32_t)u);
    }

  private:
    int32_t value_ = 0;
};
static_assert(sizeof(Credits) == 4);
