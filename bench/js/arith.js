// Arithmetic-heavy: mixed float operations in one loop.
var acc = 0;
for (var i = 1; i < 1000000; i++) {
  acc = acc + (i * 3 - i / 7) % 11 + i * i / (i + 1);
}
print(Math.floor(acc));
