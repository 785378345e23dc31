// 1,000,000 rounds, each making a function over the round's variable and dropping it.
let s = 0;
for (let i = 0; i < 1000000; i++) {
  const f = (x) => x + i;
  s = s + f(1);
}
print(s);
