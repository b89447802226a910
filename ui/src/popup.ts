import "./bridge";
