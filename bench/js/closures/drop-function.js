// As drop-arrow.js with a function declaration in the body.
let s = 0;
for (let i = 0; i < 1000000; i++) {
  function f(x) {
    return x + i;
  }
  s = s + f(1);
}
print(s);
