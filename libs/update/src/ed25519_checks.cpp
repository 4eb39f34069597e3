/*
 * Decodes a compressed Ed25519 point with BIGNUM arithmetic and multiplies it by 8 to tell
 * small-order points from usable ones; separately, it compares a scalar with the group order.
 * classify_point creates one Field, which holds the modulus, the curve constant and a shared
 * scratch context, and passes it through decode and three calls of add. Errors travel as null
 * values plus a flag in Field that stays false once cleared, so long formulas run unchecked and
 * are tested once at the end. Both checks answer with the refusing value when in doubt: an
 * allocation failure gives Invalid.
 */
#include "ed25519_checks.hpp"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>

namespace ty::update::detail {
namespace {

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn make_bn() {
  return Bn(BN_new());
}

Bn from_little_endian(const Bytes32& bytes) {
  // Bytes32 is least significant byte first, hence the lebin variant; the result is null when
  // allocation fails.
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Arithmetic modulo p = 2^255 - 19 on the curve -x^2 + y^2 = 1 + d x^2 y^2.
// Not a hot path (one key and one R per manifest), so plain BIGNUM
// arithmetic in affine coordinates is enough. Every operation reports
// allocation failures through `ok`.
class Field {
 public:
  Field() : ctx_(BN_CTX_new()), p_(make_bn()), d_(make_bn()) {
    ok_ = ctx_ && p_ && d_;
    if (!ok_) return;
    // p = 2^255 - 19
    ok_ = BN_set_bit(p_.get(), 255) == 1 && BN_sub_word(p_.get(), 19) == 1;
    // d = -121665 / 121666
    Bn num = number(121665);
    Bn den = number(121666);
    Bn inv = inverse(den.get());
    if (!num || !inv) {
      ok_ = false;
      return;
    }
    Bn neg = sub(make_zero().get(), num.get());
    // Division is multiplication by the inverse: (0 - 121665) * 121666^-1 mod p.
    d_ = mul(neg.get(), inv.get());
    ok_ = ok_ && d_ != nullptr;
  }

  bool ok() const { return ok_; }
  const BIGNUM* p() const { return p_.get(); }
  const BIGNUM* d() const { return d_.get(); }

  Bn number(unsigned long value) {
    Bn n = make_bn();
    if (!n || BN_set_word(n.get(), value) != 1) return fail();
    return n;
  }
  Bn make_zero() { return number(0); }
  Bn add(const BIGNUM* a, const BIGNUM* b) { return op(BN_mod_add, a, b); }
  Bn sub(const BIGNUM* a, const BIGNUM* b) { return op(BN_mod_sub, a, b); }
  Bn mul(const BIGNUM* a, const BIGNUM* b) { return op(BN_mod_mul, a, b); }
  Bn exp(const BIGNUM* a, const BIGNUM* e) {
    // Null operands are accepted and lead to another null, so callers may nest calls and look at
    // ok() only once.
    if (!ok_ || a == nullptr || e == nullptr) return fail();
    Bn r = make_bn();
    if (!r || BN_mod_exp(r.get(), a, e, p_.get(), ctx_.get()) != 1) return fail();
    return r;
  }
  Bn inverse(const BIGNUM* a) {
    if (a == nullptr) return fail();
    Bn r = make_bn();
    if (!r || BN_mod_inverse(r.get(), a, p_.get(), ctx_.get()) == nullptr) return fail();
    return r;
  }
  // (p + k) / 8 or (p + k) / 4 style exponents: (p - sub) >> shift.
  Bn exponent(unsigned long subtract, int shift) {
    // Works on a copy, so p_ stays intact. The shift drops no set bits for the two uses here: (p -
    // 5) / 8 = 2^252 - 3 and (p - 1) / 4 = 2^253 - 5.
    Bn e(BN_dup(p_.get()));
    if (!e || BN_sub_word(e.get(), subtract) != 1 || BN_rshift(e.get(), e.get(), shift) != 1) {
      return fail();
    }
    return e;
  }
  bool equal(const BIGNUM* a, const BIGNUM* b) const {
    return a != nullptr && b != nullptr && BN_cmp(a, b) == 0;
  }

 private:
  using Op = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);
  Bn op(Op f, const BIGNUM* a, const BIGNUM* b) {
    if (!ok_ || a == nullptr || b == nullptr) return fail();
    Bn r = make_bn();
    if (!r || f(r.get(), a, b, p_.get(), ctx_.get()) != 1) return fail();
    return r;
  }
  Bn fail() {
    // Nothing sets the flag back to true, so one failure spoils the whole Field and each later mod
    // operation through op or exp.
    ok_ = false;
    return nullptr;
  }

  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
  Bn p_;
  Bn d_;
  bool ok_ = false;
};

struct Point {
  Bn x;
  Bn y;
};

// RFC 8032, 5.1.3.
std::optional<Point> decode(Field& f, const Bytes32& encoded) {
  // The top bit of the last byte carries the parity of x, not part of y, and is masked off before
  // y is read.
  const bool x_sign = (encoded[31] & 0x80) != 0;
  Bytes32 y_bytes = encoded;
  y_bytes[31] &= 0x7F;
  Bn y = from_little_endian(y_bytes);
  // Without this bound, y = p + 1 would reduce to 1 and one point would have two encodings.
  if (!y || BN_cmp(y.get(), f.p()) >= 0) return std::nullopt;

  Bn one = f.number(1);
  Bn y2 = f.mul(y.get(), y.get());
  // The curve equation solved for x^2 gives u / v with u = y^2 - 1 and v = d y^2 + 1. The steps
  // below find a root with a single exponentiation and no separate inversion.
  Bn u = f.sub(y2.get(), one.get());
  Bn dy2 = f.mul(f.d(), y2.get());
  Bn v = f.add(dy2.get(), one.get());
  // x = u v^3 (u v^7)^((p-5)/8)
  Bn v2 = f.mul(v.get(), v.get());
  Bn v3 = f.mul(v2.get(), v.get());
  Bn v7 = f.mul(f.mul(v3.get(), v3.get()).get(), v.get());
  Bn e = f.exponent(5, 3);
  Bn root = f.exp(f.mul(u.get(), v7.get()).get(), e.get());
  Bn x = f.mul(f.mul(u.get(), v3.get()).get(), root.get());
  Bn vx2 = f.mul(v.get(), f.mul(x.get(), x.get()).get());
  Bn minus_u = f.sub(f.make_zero().get(), u.get());
  // Must precede the comparisons: equal() is false for null, so a failed allocation would
  // otherwise look like a value without a root.
  if (!f.ok()) return std::nullopt;
  // The candidate satisfies v x^2 = u, or v x^2 = -u and needs the factor sqrt(-1); otherwise u /
  // v has no square root and y is not on the curve.
  if (f.equal(vx2.get(), u.get())) {
    // x is a square root already.
  } else if (f.equal(vx2.get(), minus_u.get())) {
    Bn two = f.number(2);
    Bn i = f.exp(two.get(), f.exponent(1, 2).get());  // sqrt(-1) = 2^((p-1)/4)
    x = f.mul(x.get(), i.get());
  } else {
    return std::nullopt;
  }
  if (!f.ok()) return std::nullopt;
  const bool x_zero = BN_is_zero(x.get()) == 1;
  // Zero has no odd counterpart. For y = 1, u is 0 and x is 0, so a set sign bit is refused here.
  if (x_zero && x_sign) return std::nullopt;
  // p is odd, so x and p - x differ in parity: an x of 2 with the sign bit set becomes p - 2,
  // which is odd.
  if ((BN_is_odd(x.get()) == 1) != x_sign) {
    x = f.sub(f.make_zero().get(), x.get());
    if (!f.ok()) return std::nullopt;
  }
  return Point{std::move(x), std::move(y)};
}

// Affine addition; complete on this curve because d is not a square.
std::optional<Point> add(Field& f, const Point& a, const Point& b) {
  Bn one = f.number(1);
  Bn x1x2 = f.mul(a.x.get(), b.x.get());
  Bn y1y2 = f.mul(a.y.get(), b.y.get());
  // t = d x1 x2 y1 y2 is shared by both denominators: 1 + t for x and 1 - t for y. The temporaries
  // inside nested calls live until the end of the full statement, so their raw pointers stay
  // valid.
  Bn t = f.mul(f.d(), f.mul(x1x2.get(), y1y2.get()).get());
  Bn x_num = f.add(f.mul(a.x.get(), b.y.get()).get(), f.mul(a.y.get(), b.x.get()).get());
  Bn y_num = f.add(y1y2.get(), x1x2.get());
  Bn x = f.mul(x_num.get(), f.inverse(f.add(one.get(), t.get()).get()).get());
  Bn y = f.mul(y_num.get(), f.inverse(f.sub(one.get(), t.get()).get()).get());
  if (!f.ok()) return std::nullopt;
  return Point{std::move(x), std::move(y)};
}

}  // namespace

PointClass classify_point(const Bytes32& encoded) {
  Field f;
  if (!f.ok()) return PointClass::Invalid;
  auto point = decode(f, encoded);
  if (!point) return PointClass::Invalid;
  // Three doublings give 8P. The neutral element is (0, 1), so the point y = 1, x = 0 stays there
  // and is reported as SmallOrder.
  for (int i = 0; i < 3; ++i) {
    point = add(f, *point, *point);
    if (!point) return PointClass::Invalid;
  }
  const bool neutral = BN_is_zero(point->x.get()) == 1 && BN_is_one(point->y.get()) == 1;
  return neutral ? PointClass::SmallOrder : PointClass::Usable;
}

bool is_canonical_scalar(const Bytes32& little_endian) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr Bytes32 kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Compare from the most significant byte down.
  for (int i = 31; i >= 0; --i) {
    const auto index = static_cast<std::size_t>(i);
    // The first differing byte decides. A top byte of 0x0F is below 0x10 and gives true at once,
    // 0x11 gives false.
    if (little_endian[index] != kOrder[index]) return little_endian[index] < kOrder[index];
  }
  return false;  // equal to L
}

}  // namespace ty::update::detail
