// The component toolkit: Preact with htm templates (no compiler, no eval under the page's policy).
// The build copies the published ES modules into vendor/.
import { h, render, Fragment, createContext } from "../vendor/preact.js";
import {
  useState,
  useEffect,
  useLayoutEffect,
  useRef,
  useMemo,
  useCallback,
  useContext,
  useId,
} from "../vendor/preact-hooks.js";
import htm from "../vendor/htm.js";

export const html = htm.bind(h);
export {
  h,
  render,
  Fragment,
  createContext,
  useState,
  useEffect,
  useLayoutEffect,
  useRef,
  useMemo,
  useCallback,
  useContext,
  useId,
};
