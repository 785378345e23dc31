// Appending to one string in a loop (100,000 rounds of 40 characters): each round must not copy
// what was built so far.
var s = "";
for (var i = 0; i < 100000; i++) {
  s += "0123456789012345678901234567890123456789";
}
print(s.length);
