// As drop-arrow.js with a `var` head.
let s = 0;
for (var i = 0; i < 1000000; i++) {
  const f = (x) => x + i;
  s = s + f(1);
}
print(s);
