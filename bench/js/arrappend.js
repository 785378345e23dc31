// Appending to one array in a loop (100,000 rounds). In the workflow language push gives the
// longer array (a = a.push(x)); the other engines change the array in place and give its length,
// so each engine takes its own form.
var inPlace = typeof [].push(1) === "number";
var a = [];
for (var i = 0; i < 100000; i++) {
  if (inPlace) {
    a.push(i);
  } else {
    a = a.push(i);
  }
}
print(a.length);
